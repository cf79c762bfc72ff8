// The CSV export and the monthly report page through the built binary: two tenants with agents
// that reported last month, the export read back by a real CSV reader, the page's scope and
// errors, and the page printed by headless Chromium (skipped where Chromium is not installed).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/times.h"
#include "tests/e2e/harness.h"
#include "tests/support/pgtest.h"

namespace telvora::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The server runs in a fixed zone three hours west of UTC, so months and clock times are known.
constexpr const char* kZone = "<-03>3";
constexpr const char* kPassword = "clave-de-prueba";

// A calendar month with month in 1 to 12. Nothing validates the fields or the day given to At; the
// fixture uses days 10 to 14, which exist in every month.
struct Month {
    int year;
    int month;
    // Zero-padded, so {2025, 3} gives "2025-03", the form the report page's month parameter takes.
    std::string Query() const { return fmt::format("{:04d}-{:02d}", year, month); }
    // An instant of that month in the server's zone.
    std::string At(int day, int hour, int minute) const {
        // The literal offset has to agree with kZone: At(12, 8, 0) for March 2025 gives
        // "2025-03-12T08:00:00-03:00".
        return fmt::format("{}-{:02d}T{:02d}:{:02d}:00-03:00", Query(), day, hour, minute);
    }
};

// The month before the current one in the server's zone.
Month previousMonth() {
    // The zone's wall clock is UTC minus three hours, read here as UTC fields.
    const std::string now =
        platform::FormatRFC3339UTC(platform::SystemClock().Now() - std::chrono::hours(3));
    // The text starts with "YYYY-MM", so the year is characters 0 to 3 and the month characters 5
    // and 6.
    const int year = std::stoi(now.substr(0, 4));
    const int month = std::stoi(now.substr(5, 2));
    // January wraps to December of the year before: 2026-01 gives 2025-12. A finished month keeps
    // every event of the fixture in the past, whatever day the tests run.
    return month == 1 ? Month{year - 1, 12} : Month{year, month - 1};
}

// status stays -1 when the command could not be started or was ended by a signal, so it never
// looks like success.
struct Command {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output.
Command shell(const std::string& command) {
    Command result;
    // Only standard output is captured; callers that want error text in the result append 2>&1 to
    // the command.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    while (std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        result.out.append(buffer.data(), read);
    }
    // pclose waits for the command and returns a wait status, which must be decoded before it can
    // be compared with an exit code.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool installed(const std::string& program) {
    // The shell's own lookup decides, so a program counts as installed when it is on the PATH of
    // the test process.
    return shell("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// A fresh folder, removed with everything in it when the object ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "telvora-report-XXXXXX").string();
        // The template is rewritten in place with the real name; on failure path_ stays empty.
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        // Takes an error_code so that a failed removal does not throw out of the destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so a program started next reads the
    // whole text; binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the same two-tenant data for each test. Tenants, agents and users are created through the
// command line, then the server starts, takes one batch per agent and logs both users in. The
// tests after that only read, through get() with one of the two session cookies.
class ReportE2E : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The base class may have skipped or failed, and its return does not stop this function.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ok({"tenant-add", "acme"});
        // The comma in the name forces quoting in the CSV, and the comma and spaces need care in a
        // URL.
        ok({"tenant-add", "beta, S.A."});
        const std::string acme_token = enrol("acme", "enc-1");
        const std::string beta_token = enrol("beta, S.A.", "enc-b");
        // root has no tenant and sees both; ana belongs to acme, so comparing their answers shows
        // the scope.
        ok({"user-add", "-pass", kPassword, "root"});
        ok({"user-add", "-tenant", "acme", "-pass", kPassword, "ana"});

        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, env());
        ASSERT_TRUE(server_->started());
        // ingest, login and get all send to port_, so it must be set before the first of them
        // runs.
        port_ = server_->port();

        // Canal 7 has a 90-minute outage on the 12th and a 20-minute quality incident without a
        // category on the 14th; the second stream's name reads like a spreadsheet formula.
        const Month month = previousMonth();
        // The events start both streams on the 10th at 12:00, take Canal 7 down on the 12th from
        // 08:00 to 09:30 and degrade it on the 14th from 10:00 to 10:20. The formula line needs
        // the json delimiter because its text contains a parenthesis followed by a quote, which
        // would end a plain raw string.
        const std::string acme_batch =
            R"({"probe":"enc-1","version":"3.1.0",)"
            R"("machine":{"id":"m-1","macs":["aa:bb"],"source":"dmi"},)"
            R"("heartbeat":[{"source":"udp-1","name":"Canal 7","health":"RECEIVING","mbps":4.5},)"
            R"json({"source":"udp-2","name":"=HYPERLINK(\"x\")","health":"RECEIVING","mbps":2}],)json"
            R"("events":[)"
            R"({"kind":"start","source":"udp-1","name":"Canal 7","to":"RECEIVING","at":")" +
            month.At(10, 12, 0) + R"("},{"kind":"start","source":"udp-2","to":"RECEIVING","at":")" +
            month.At(10, 12, 0) +
            R"("},{"kind":"transition","source":"udp-1","from":"RECEIVING","to":"DOWN",)"
            R"("category":"source_cut","at":")" +
            month.At(12, 8, 0) +
            R"("},{"kind":"transition","source":"udp-1","from":"DOWN","to":"RECEIVING","at":")" +
            month.At(12, 9, 30) +
            R"("},{"kind":"transition","source":"udp-1","from":"RECEIVING","to":"DEGRADED","at":")" +
            month.At(14, 10, 0) +
            R"("},{"kind":"transition","source":"udp-1","from":"DEGRADED","to":"RECEIVING","at":")" +
            month.At(14, 10, 20) + R"("}]})";
        ingest(acme_token, acme_batch);
        // udp-8 appears only in the heartbeat and has no event, while udp-9 gets a start; the CSV
        // test relies on that difference.
        ingest(beta_token,
               R"({"probe":"enc-b","version":"3.1.0","machine":{"id":"m-b","source":"dmi"},)"
               R"("heartbeat":[{"source":"udp-8","name":"Sin eventos","health":"CONNECTING"},)"
               R"({"source":"udp-9","name":"Beta TV","health":"RECEIVING"}],)"
               R"("events":[{"kind":"start","source":"udp-9","to":"RECEIVING","at":")" +
                   month.At(10, 12, 0) + R"("}]})");

        root_ = login("root");
        ana_ = login("ana");
        month_ = month.Query();
    }
    void TearDown() override {
        // Stopped first, because the base class then tears down the database the server is using.
        server_.reset();
        DatabaseTest::TearDown();
    }

    // Shared by the commands and the server, so both use the same database and time zone.
    Env env() const { return {{"TELVORA_DB", Dsn()}, {"TZ", kZone}}; }

    std::string ok(const std::vector<std::string>& args) {
        const RunResult result = RunTelvora(args, env());
        // ASSERT macros cannot be used in a function that returns a value, so a failed command is
        // recorded and the caller carries on.
        EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
        return result.out;
    }

    std::string enrol(const std::string& tenant, const std::string& name) {
        const std::string out = ok({"agent-add", "-tenant", tenant, name});
        std::smatch match;
        // Expects the token alone on a line: two spaces, then 64 lowercase hex digits. match
        // refers into out, so out has to stay a named string until the token is copied. Without a
        // match the result is empty.
        EXPECT_TRUE(std::regex_search(out, match, std::regex("\n  ([0-9a-f]{64})\n"))) << out;
        return match.str(1);
    }

    void ingest(const std::string& token, const std::string& body) {
        const HttpResponse answer = Http(port_, {.method = "POST",
                                                 .target = "/api/v1/ingest",
                                                 .headers = {{"Authorization", "Bearer " + token}},
                                                 .body = body});
        // A failure here leaves only this helper; SetUp itself continues.
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::string login(const std::string& user) {
        const HttpResponse answer = Http(
            port_, {.method = "POST",
                    .target = "/api/login",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"});
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::string cookie = answer.Header("set-cookie");
        // Drops the cookie's attributes: "name=value; Path=/" becomes "name=value", ready to send
        // back in a Cookie header. Without a semicolon the whole text is kept.
        return cookie.substr(0, cookie.find(';'));
    }

    HttpResponse get(const std::string& cookie, const std::string& target) {
        return Http(port_, {.target = target, .headers = {{"Cookie", cookie}}});
    }

    std::unique_ptr<ServerProcess> server_;
    int port_ = 0;
    // root_ and ana_ hold session cookies, not user names.
    std::string root_;
    std::string ana_;
    std::string month_;
};

// The records of a CSV file as Python's csv module reads them, or nullopt without Python. The
// reader also checks that the file has no byte-order mark and no carriage returns at line ends.
std::optional<std::vector<std::vector<std::string>>> readCsv(const std::string& body) {
    if (!installed("python3")) {
        return std::nullopt;
    }
    TempDir dir;
    const fs::path file = dir.path() / "fleet.csv";
    writeFile(file, body);
    // Fields are joined with the 0x1f character and each row ends with 0x1e, so commas and quotes
    // inside a field survive the trip back. The doubled backslashes leave the escapes for Python
    // to read. A failed assert gives a non-zero exit and its message arrives through 2>&1.
    const std::string script =
        "import csv, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "assert not raw.startswith(b'\\xef\\xbb\\xbf'), 'BOM'\n"
        "assert b'\\r\\n' not in raw, 'CRLF'\n"
        "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
        "    sys.stdout.write('\\x1f'.join(row) + '\\x1e')\n";
    writeFile(dir.path() / "read.py", script);
    const Command read =
        shell("python3 " + (dir.path() / "read.py").string() + " " + file.string() + " 2>&1");
    EXPECT_EQ(read.status, 0) << read.out;
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    // Every row is closed by 0x1e, so the loop needs no case for a last row, and anything after
    // the final one is ignored.
    for (std::size_t end; (end = read.out.find('\x1e', start)) != std::string::npos;
         start = end + 1) {
        std::vector<std::string> row;
        const std::string line = read.out.substr(start, end - start);
        std::size_t field_start = 0;
        for (std::size_t field_end;
             (field_end = line.find('\x1f', field_start)) != std::string::npos;
             field_start = field_end + 1) {
            row.push_back(line.substr(field_start, field_end - field_start));
        }
        // The last field has no separator after it: "a", 0x1f, "b" yields "a" in the loop and "b"
        // here.
        row.push_back(line.substr(field_start));
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST_F(ReportE2E, CsvReadsBackInAnyReaderAndKeepsToTheUsersScope) {
    // 2160 hours are 90 days. The fixture's first events are at most about 52 days old, as on 31
    // August for 10 July, so the window always holds them.
    const HttpResponse all = get(root_, "/api/report.csv?since=2160h");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.Header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(all.Header("content-disposition"), "attachment; filename=\"telvora-sla.csv\"");

    auto rows = readCsv(all.body);
    if (!rows) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // One header, two acme streams and two beta streams.
    ASSERT_EQ(rows->size(), 5u) << all.body;
    EXPECT_THAT((*rows)[0],
                ElementsAre("cliente", "agente", "stream", "nombre", "salud", "disponibilidad_%",
                            "degradado_%", "cortes_abiertos", "calidad_abiertos"));
    const std::regex percent(R"(\d{1,3}\.\d\d)");
    const std::vector<std::string>& canal = (*rows)[1];
    // Fatal, because the checks below index canal[5].
    ASSERT_EQ(canal.size(), 9u);
    // Order and extra fields are ignored here, so the exact availability is left open; the next
    // two checks only ask for two decimals and a value other than 100.00.
    EXPECT_THAT(canal, ::testing::IsSupersetOf({"acme", "enc-1", "udp-1", "Canal 7", "RECEIVING"}));
    EXPECT_TRUE(std::regex_match(canal[5], percent)) << canal[5];
    EXPECT_NE(canal[5], "100.00") << "the outage counts against it";
    // The leading apostrophe in the exported name makes a spreadsheet show it as text instead of
    // evaluating it.
    EXPECT_THAT((*rows)[2], ElementsAre("acme", "enc-1", "udp-2", "'=HYPERLINK(\"x\")", "RECEIVING",
                                        "100.00", "0.00", "0", "0"));
    // A stream that never sent an event has no monitored time: no figures.
    EXPECT_THAT((*rows)[3], ElementsAre("beta, S.A.", "enc-b", "udp-8", "Sin eventos", "CONNECTING",
                                        "s/d", "s/d", "0", "0"));
    EXPECT_THAT((*rows)[4], ElementsAre("beta, S.A.", "enc-b", "udp-9", "Beta TV", "RECEIVING",
                                        "100.00", "0.00", "0", "0"));

    const HttpResponse own = get(ana_, "/api/report.csv?since=2160h");
    ASSERT_EQ(own.status, 200);
    auto own_rows = readCsv(own.body);
    // Python was found for the first file, so an empty result now is a failure and not a reason to
    // skip.
    ASSERT_TRUE(own_rows);
    ASSERT_EQ(own_rows->size(), 3u) << own.body;
    EXPECT_EQ((*own_rows)[1][0], "acme");
    EXPECT_EQ((*own_rows)[2][0], "acme");
}

TEST_F(ReportE2E, ReportPageScopeAndErrors) {
    // root belongs to no tenant, so without tenant= the page cannot tell which report is meant.
    const HttpResponse missing = get(root_, "/report?month=" + month_);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "elegí un cliente (tenant=)\n");
    // The month lacks its leading zero, so it does not fit the AAAA-MM form.
    const HttpResponse bad = get(ana_, "/report?month=2026-3");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "month espera AAAA-MM\n");
    EXPECT_EQ(bad.Header("content-type"), "text/plain; charset=utf-8");

    // A tenant user asking for another tenant gets its own report.
    const HttpResponse own = get(ana_, "/report?tenant=beta%2C%20S.A.&month=" + month_);
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(own.Header("cache-control"), "no-store");
    EXPECT_THAT(own.body, HasSubstr("<title>Reporte de disponibilidad · acme · "));
    EXPECT_THAT(own.body, Not(HasSubstr("Beta TV")));
    EXPECT_THAT(own.body, HasSubstr("Canal 7"));
    EXPECT_THAT(own.body, HasSubstr("sin señal (fuente cortada)"));
    // The outage from 08:00 to 09:30, written as a duration.
    EXPECT_THAT(own.body, HasSubstr("<div class=\"value\">1 h 30 min</div>"));
    // For month_ "2025-03", substr(5) is "03" and the text sought is ">12/03 08:00<". In UTC the
    // hour would read 11:00, so this also checks the zone.
    EXPECT_THAT(own.body, HasSubstr(fmt::format(">12/{} 08:00<", month_.substr(5))));
    // Only the DOWN interval is a cut; the 20 degraded minutes are not part of this number.
    EXPECT_THAT(own.body, HasSubstr("<div class=\"value\">1 <small>cortes</small></div>"));
    // The page escapes the quotes for HTML and shows the name without the apostrophe the CSV adds.
    EXPECT_THAT(own.body, HasSubstr(">=HYPERLINK(&quot;x&quot;)<"));

    // The encoded spaces around the name check that the lookup ignores them.
    const HttpResponse global =
        get(root_, "/report?lang=en&tenant=%20beta,%20S.A.%20&month=" + month_);
    ASSERT_EQ(global.status, 200);
    EXPECT_THAT(global.body, HasSubstr("<title>Availability report · beta, S.A. · "));
    EXPECT_THAT(global.body, HasSubstr("Beta TV"));
    // beta sent only a start event, so its report has nothing to list.
    EXPECT_THAT(global.body, HasSubstr("No incidents in the period."));
}

// The report printed by Chromium: A4 pages, the texts in place, the web fonts embedded and the
// tool bar left off the paper.
TEST_F(ReportE2E, PrintsAsAnA4Document) {
    // All four programs are checked up front, so a partly equipped machine skips instead of
    // failing halfway.
    if (!installed("chromium") || !installed("pdftotext") || !installed("pdfinfo") ||
        !installed("pdffonts")) {
        GTEST_SKIP() << "chromium or poppler-utils is not installed";
    }
    struct Case {
        std::string lang;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"es",
         {"Reporte de disponibilidad", "Por día", "Incidentes más largos",
          "sin señal (fuente cortada)", "degradado", "Cómo se calcula"}},
        {"en", {"Availability report", "By day", "Longest incidents", "no signal (source cut)"}},
        {"pt", {"Relatório de disponibilidade", "Por dia", "Incidentes mais longos", "sem sinal"}},
    };
    for (const Case& c : cases) {
        const HttpResponse page = get(ana_, "/report?lang=" + c.lang + "&month=" + month_);
        ASSERT_EQ(page.status, 200) << page.body;

        // Chromium cannot carry the session cookie from the command line, so it prints a copy of
        // the page whose fonts and images still come from the server.
        TempDir dir;
        std::string html = page.body;
        // The 6 is the length of "<head>". The base element makes the copy's relative addresses
        // resolve to the test server instead of the local folder.
        html.replace(html.find("<head>"), 6,
                     fmt::format("<head><base href=\"http://127.0.0.1:{}/\">", port_));
        writeFile(dir.path() / "report.html", html);
        const fs::path pdf = dir.path() / "report.pdf";
        const Command print = shell(
            fmt::format("timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--disable-web-security --no-pdf-header-footer --user-data-dir={} "
                        "--print-to-pdf={} file://{} 2>&1",
                        (dir.path() / "profile").string(), pdf.string(),
                        (dir.path() / "report.html").string()));
        // The PDF itself is the proof of success; Chromium's exit status is not looked at, and its
        // output is shown on failure.
        ASSERT_TRUE(fs::exists(pdf)) << c.lang << ": " << print.out;

        const Command info = shell("pdfinfo " + pdf.string());
        EXPECT_THAT(info.out, HasSubstr("(A4)")) << info.out;
        // The report may take one or two pages.
        EXPECT_THAT(info.out, ::testing::ContainsRegex("Pages: +[12]\n")) << info.out;
        // The final dash sends the text to standard output, where shell() collects it.
        const Command text = shell("pdftotext -layout " + pdf.string() + " -");
        for (const std::string& expected : c.texts) {
            EXPECT_THAT(text.out, HasSubstr(expected)) << c.lang;
        }
        EXPECT_THAT(text.out, HasSubstr("acme"));
        EXPECT_THAT(text.out, HasSubstr("Canal 7"));
        // The label of the page's print button, in Spanish and then in English, must not reach the
        // paper.
        EXPECT_THAT(text.out, Not(HasSubstr("Imprimir / guardar PDF")));
        EXPECT_THAT(text.out, Not(HasSubstr("Print / save PDF")));
        const Command fonts = shell("pdffonts " + pdf.string());
        // Finding this family in the PDF shows the web font was loaded through the base address. A
        // substring match allows for the prefix a PDF puts before the name of a subset font.
        EXPECT_THAT(fonts.out, HasSubstr("IBMPlexMono")) << fonts.out;
    }
}

}  // namespace
}  // namespace telvora::e2e
