/*
 * Checks the display helpers with tables of edge cases and a few spot checks per language. The
 * inputs sit where the output changes form, so a moved threshold or a different rounding shows up.
 * Each loop prints the failing input, because the line number alone does not tell which row broke.
 */
#include "internal/hub/labels.h"

#include <gtest/gtest.h>

namespace telvora::hub {
namespace {

TEST(Labels, FmtDur) {
    struct Case {
        double seconds;
        std::string_view want;
    };
    // 59.5 rounds to 60 before the unit is chosen, so it reads as a minute.
    const Case cases[] = {
        {0, "—"},          {0.4, "—"},         {0.5, "1 s"},        {45, "45 s"},
        {59.5, "1 min"},   {3599, "59 min"},   {3600, "1 h 0 min"}, {86399, "23 h 59 min"},
        {90061, "1 d 1 h"}, {86400 * 40, "40 d 0 h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FmtDur(c.seconds), c.want) << c.seconds;
    }
}

TEST(Labels, AvailBandAndPercent) {
    struct Case {
        double ratio;
        std::string_view band;
        std::string_view percent;
    };
    // 0.99 and 0.95 belong to the higher band; 0.9899 and 0.9499 fall just below.
    const Case cases[] = {
        {1, "ok", "100.00%"},     {0.99, "ok", "99.00%"},  {0.9899, "warn", "98.99%"},
        {0.95, "warn", "95.00%"}, {0.9499, "bad", "94.99%"}, {0, "bad", "0.00%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AvailBand(c.ratio), c.band) << c.ratio;
        EXPECT_EQ(Percent(c.ratio), c.percent) << c.ratio;
    }
}

TEST(Labels, TablesByLanguage) {
    EXPECT_EQ(CategoryLabel("packet_loss"), "pérdida de paquetes");
    EXPECT_EQ(CategoryLabel("packet_loss", "pt"), "perda de pacotes");
    EXPECT_EQ(CategoryLabel("degraded", "en"), "degraded");
    EXPECT_EQ(CategoryLabel("weird_thing", "en"), "weird_thing");
    EXPECT_EQ(MonthName(3, "es"), "marzo");
    EXPECT_EQ(MonthName(3, "pt"), "março");
    EXPECT_EQ(MonthName(12, "en"), "December");
    for (std::string_view lang : kLanguages) {
        EXPECT_EQ(Translations(lang).size(), 33u) << lang;
    }
    EXPECT_EQ(Translations("pt").at("back"), "Voltar ao painel");
    // "fr" has no column and must read as Spanish.
    EXPECT_EQ(Translations("fr").at("title"), "Reporte de disponibilidad");
    EXPECT_TRUE(KnownLanguage("en"));
    EXPECT_FALSE(KnownLanguage("EN"));
}

}  // namespace
}  // namespace telvora::hub
