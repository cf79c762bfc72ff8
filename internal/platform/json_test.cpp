/*
 * Checks both directions of the JSON code against fixed expectations: text parsed into a
 * JsonDocument and read through its views, and output of JsonWriter, JsonMap and JsonQuote
 * compared with exact text. Reading goes from Parse through rootObject to Find or a Read helper,
 * so the document has to stay in scope while its views are used. An ASSERT leaves the test on
 * failure and so protects the dereferences after it, while an EXPECT records the failure and goes
 * on. The number test joins the two halves by parsing what the writer produced.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace telvora::platform {
namespace {

// The view is returned by value but still points into document, so it must not outlive it. Callers
// assert that the parse succeeded before dereferencing its result into the argument.
JsonObject rootObject(const JsonDocument& document) {
    auto object = document.Root().Object();
    EXPECT_TRUE(object);
    return *object;
}

TEST(JsonReadTest, StopsAfterTheFirstValue) {
    // The second object is well formed and repeats the key, so reading "a" proves that the first
    // value wins rather than the last.
    auto document = JsonDocument::Parse(" {\"probe\":\"a\"}\n{\"probe\":\"b\"} trailing garbage");
    ASSERT_TRUE(document) << document.error().Text();
    std::string probe;
    ASSERT_TRUE(rootObject(*document).ReadString("probe", probe));
    EXPECT_EQ(probe, "a");

    // A bare number has no closing delimiter; the end of the input has to complete it.
    auto number = JsonDocument::Parse("123");
    ASSERT_TRUE(number);
    EXPECT_EQ(*number->Root().Int(), 123);
}

TEST(JsonReadTest, RejectsMalformedInput) {
    for (const std::string_view in : {"", "   ", "{", "{\"a\":}", "{\"a\":1,}", "[1,]", "{'a':1}",
                                      "// c\n{}", "nul", "{\"a\" 1}"}) {
        EXPECT_FALSE(JsonDocument::Parse(in)) << in;
    }
    // The brackets are balanced, so depth is the sole reason to refuse: 600 levels exceed the
    // limit of 512, while the 100 below stay under it.
    const std::string deep(600, '[');
    EXPECT_FALSE(JsonDocument::Parse(deep + std::string(600, ']')));
    const std::string nested(100, '[');
    EXPECT_TRUE(JsonDocument::Parse(nested + std::string(100, ']')));
}

TEST(JsonReadTest, KeysMatchExactFirstThenCaseFolded) {
    auto document = JsonDocument::Parse(
        R"({"Probe":"folded","probe":"exact","SOURCE":"upper","ſcte":"long s","\u212Aind":"kelvin",
            "ñame":"x"})");
    ASSERT_TRUE(document);
    const JsonObject object = rootObject(*document);
    EXPECT_EQ(*object.Find("probe")->String(), "exact");
    // No key is spelled PROBE, and both Probe and probe fold to it, so document order decides.
    EXPECT_EQ(*object.Find("PROBE")->String(), "folded");  // first folded match
    EXPECT_EQ(*object.Find("source")->String(), "upper");
    EXPECT_EQ(*object.Find("scte")->String(), "long s");
    EXPECT_EQ(*object.Find("kind")->String(), "kelvin");
    // One letter short and one letter long: a common prefix with SOURCE is not a match.
    EXPECT_FALSE(object.Find("sourc"));
    EXPECT_FALSE(object.Find("sources"));
    EXPECT_FALSE(object.Find("Ñame"));  // non-ASCII letters are not folded
    EXPECT_TRUE(object.Find("ñame"));
    // Two different invalid bytes must stay different keys, even though both would read as U+FFFD.
    EXPECT_FALSE(JsonKeyEqualFold("\xff", "\xfe"));
}

TEST(JsonReadTest, StrictTypesAndZeroValues) {
    auto document = JsonDocument::Parse(R"({
        "name": "cámara", "on": true, "count": 42, "big": 18446744073709551615,
        "negative": -1, "fraction": 1.5, "whole_double": 1.0, "exp": 1e2,
        "at": "2026-09-25T17:47:23.5Z", "bad_at": "25/09/2026", "nothing": null,
        "huge": 1e400, "macs": ["a", "b"], "machine": {"source": "x"}, "list": [1, 2]
    })");
    ASSERT_TRUE(document) << document.error().Text();
    const JsonObject object = rootObject(*document);

    // Starts non-empty so that a missing key or a null that cleared the field would show.
    std::string name = "keep";
    EXPECT_TRUE(object.ReadString("missing", name));
    EXPECT_TRUE(object.ReadString("nothing", name));
    EXPECT_EQ(name, "keep");
    EXPECT_TRUE(object.ReadString("NAME", name));
    EXPECT_EQ(name, "cámara");

    bool on = false;
    EXPECT_TRUE(object.ReadBool("on", on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(object.ReadBool("count", on));

    std::uint64_t counter = 0;
    EXPECT_TRUE(object.ReadUint("count", counter));
    EXPECT_EQ(counter, 42u);
    // 18446744073709551615 is 2^64-1, the top of the unsigned range; ReadInt refuses the same key
    // further down because it exceeds int64.
    EXPECT_TRUE(object.ReadUint("big", counter));
    EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());
    // A sign, a fraction, a decimal point, an exponent, a string and a bool are refused alike,
    // even where the value is whole, as in 1.0 and 1e2.
    for (const char* bad : {"negative", "fraction", "whole_double", "exp", "name", "on"}) {
        EXPECT_FALSE(object.ReadUint(bad, counter)) << bad;
    }
    const Status refused = object.ReadUint("negative", counter);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("\"negative\""), std::string::npos);

    std::int64_t signed_value = 0;
    EXPECT_TRUE(object.ReadInt("negative", signed_value));
    EXPECT_EQ(signed_value, -1);
    EXPECT_FALSE(object.ReadInt("big", signed_value));
    EXPECT_FALSE(object.ReadInt("fraction", signed_value));

    double mbps = 0;
    EXPECT_TRUE(object.ReadDouble("fraction", mbps));
    EXPECT_EQ(mbps, 1.5);
    // Strictness runs one way: an integer is accepted as a double, though 1.0 is not accepted as
    // an integer.
    EXPECT_TRUE(object.ReadDouble("count", mbps));
    EXPECT_EQ(mbps, 42.0);
    EXPECT_FALSE(object.ReadDouble("name", mbps));
    // The document holding 1e400 parsed without error; the range failure appears when this field
    // is read.
    EXPECT_FALSE(object.ReadDouble("huge", mbps));

    Time at{};
    EXPECT_TRUE(object.ReadTime("at", at));
    // The digit separator splits seconds from nanoseconds: the fraction .5 becomes 500000000 ns.
    EXPECT_EQ(at.time_since_epoch().count(), 1790358443'500000000);
    EXPECT_FALSE(object.ReadTime("bad_at", at));
    EXPECT_FALSE(object.ReadTime("count", at));

    std::vector<std::string> macs;
    EXPECT_TRUE(object.ReadStrings("macs", macs));
    EXPECT_EQ(macs, (std::vector<std::string>{"a", "b"}));
    // The array itself is fine; its number elements cause the error.
    EXPECT_FALSE(object.ReadStrings("list", macs));

    auto machine = object.FindObject("machine");
    ASSERT_TRUE(machine);
    ASSERT_TRUE(machine->has_value());
    std::string source;
    EXPECT_TRUE((*machine)->ReadString("source", source));
    EXPECT_EQ(source, "x");
    // Two layers answer two questions: the Result holds an error for a wrong type, as for macs
    // below, and the optional inside is empty for a null.
    auto absent = object.FindObject("nothing");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_FALSE(object.FindObject("macs"));

    auto list = object.FindArray("list");
    ASSERT_TRUE(list && list->has_value());
    std::int64_t sum = 0;
    for (const JsonValue item : **list) {
        sum += *item.Int();
    }
    EXPECT_EQ(sum, 3);
    EXPECT_FALSE(object.FindArray("machine"));
    EXPECT_EQ(object.Find("machine")->Serialize(), R"({"source":"x"})");
}

// Every decimal text must read as the double it names: an agent's figures are stored as sent, and
// written back in the same shortest form.
TEST(JsonReadTest, NumbersReadExactly) {
    struct Case {
        std::string_view text;
        double want;
    };
    // 9007199254740993 is 2^53+1, midway between two doubles. 1e-400 underflows to zero without an
    // error, unlike 1e400, and the 30-digit integer is too big for 64 bits yet still reads as a
    // double.
    const Case cases[] = {
        {"62.572030410805404", 62.572030410805404},
        {"0.30000000000000004", 0.30000000000000004},
        {"9007199254740993.0", 9007199254740992.0},  // halfway, to even
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"-0.0", -0.0},
        {"1e-400", 0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
    };
    for (const Case& c : cases) {
        const std::string body = "{\"mbps\":" + std::string(c.text) + "}";
        auto document = JsonDocument::Parse(body);
        ASSERT_TRUE(document) << c.text;
        // Starts at 1 so that the cases expecting zero prove that the field was written.
        double mbps = 1;
        ASSERT_TRUE(rootObject(*document).ReadDouble("mbps", mbps)) << c.text;
        EXPECT_EQ(mbps, c.want) << c.text;
        // -0.0 == 0.0 holds, so equality alone would miss a lost sign.
        EXPECT_EQ(std::signbit(mbps), std::signbit(c.want)) << c.text;
    }

    // Shortest forms of many ordinary doubles come back as the same text.
    for (int step = 0; step < 20000; ++step) {
        const double value = 0.001 + step * 0.0371337;
        JsonWriter writer;
        writer.Double(value);
        auto document = JsonDocument::Parse(writer.str());
        ASSERT_TRUE(document);
        ASSERT_EQ(*document->Root().Double(), value) << writer.str();
    }
}

TEST(JsonReadTest, InvalidUTF8InStringsBecomesReplacementCharacter) {
    // The literal is split after \xff because b is a hex digit and would otherwise join the
    // escape.
    auto document = JsonDocument::Parse(
        "{\"name\":\"a\xff"
        "b\"}");
    ASSERT_TRUE(document) << document.error().Text();
    std::string name;
    ASSERT_TRUE(rootObject(*document).ReadString("name", name));
    EXPECT_EQ(name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(JsonWriteTest, StringEscapes) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        {"quote \" back \\ slash /", R"("quote \" back \\ slash /")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\0\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
        {"ñandú 📺", "\"ñandú 📺\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"bad \xff\xc3", R"("bad \ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonQuote(c.in), c.want);
    }
}

TEST(JsonWriteTest, NumbersAsGoWritesThem) {
    struct Case {
        double in;
        std::string_view want;
    };
    // The pairs 0.000001 with 0.0000001 and 1e20 with 1e21 sit on either side of the switches to
    // exponent form. Exponents carry a sign but no zero padding.
    const Case cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {2, "2"},
        {1.5, "1.5"},
        {-12.25, "-12.25"},
        {0.1, "0.1"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789, "123456789"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const Case& c : cases) {
        JsonWriter writer;
        writer.Double(c.in);
        EXPECT_EQ(writer.str(), c.want);
    }
    // The largest uint64 would round to 2^64 if it passed through a double, so its exact digits
    // show that integers are written directly.
    JsonWriter integers;
    integers.BeginArray()
        .Int(std::numeric_limits<std::int64_t>::min())
        .Uint(std::numeric_limits<std::uint64_t>::max())
        .EndArray();
    EXPECT_EQ(integers.str(), "[-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriteTest, NonFiniteNumbersFailTheWriter) {
    JsonWriter writer;
    // The calls go on after the failure, and the status keeps the first one: NaN is reported, not
    // the infinity after it.
    writer.BeginArray().Double(1).Double(std::nan("")).Double(INFINITY).EndArray();
    ASSERT_FALSE(writer.status());
    EXPECT_EQ(writer.status().error().Text(), "json: unsupported value: NaN");
    JsonMap map;
    // The map records the failure itself, and writing the map hands it on to the writer.
    map.SetDouble("x", -INFINITY);
    JsonWriter from_map;
    from_map.Map(map);
    EXPECT_FALSE(from_map.status());
}

TEST(JsonWriteTest, RecordsInFieldOrderMapsInKeyOrder) {
    const Time at = TimeFromUnix(1772370000, 500000000);
    JsonWriter writer;
    writer.BeginObject();
    writer.Key("source").String("cam<1>");
    writer.Key("at").TimeValue(at);
    writer.Key("metrics").BeginObject();
    writer.Key("mbps").Double(2);
    writer.Key("cc_errors").Uint(3);
    writer.EndObject();
    writer.Key("macs").BeginArray();
    // Empty containers following a sibling check that commas depend on the enclosing array, giving
    // "a",[],{}.
    writer.String("a").BeginArray().EndArray().BeginObject().EndObject();
    writer.EndArray();
    writer.Key("accepted").Null();
    writer.Key("open").Bool(false);
    writer.Key("raw").Raw(R"({"k":1})");
    writer.EndObject();
    // The time is written in the local zone, so the expected text calls the same formatter and
    // holds in whatever zone the test runs.
    EXPECT_EQ(writer.str(), R"({"source":"cam\u003c1\u003e","at":")" + FormatRFC3339(at) +
                                R"(","metrics":{"mbps":2,"cc_errors":3},"macs":["a",[],{}],)"
                                R"("accepted":null,"open":false,"raw":{"k":1}})");
    EXPECT_TRUE(writer.status());

    JsonMap map;
    // Keys are set out of order to show the sorting: Z (0x5A) comes before a (0x61) in byte order.
    // Setting b twice leaves one entry, with the later value and its new type.
    map.SetString("version", "v1")
        .SetInt("b", -1)
        .SetBool("a", true)
        .SetUint("Z", 1)
        .SetDouble("c", 0.5)
        .SetNull("n")
        .SetRaw("list", "[1,2]")
        .SetWith("agents", [](JsonWriter& w) { w.BeginArray().String("x").EndArray(); })
        .SetString("b", "replaced");
    JsonWriter out;
    // A map counts as one array element, so the writer puts a comma between the two, and the empty
    // map still gives {}.
    out.BeginArray().Map(map).Map(JsonMap()).EndArray();
    EXPECT_EQ(out.str(),
              R"([{"Z":1,"a":true,"agents":["x"],"b":"replaced","c":0.5,"list":[1,2],"n":null,)"
              R"("version":"v1"},{}])");
}

}  // namespace
}  // namespace telvora::platform
