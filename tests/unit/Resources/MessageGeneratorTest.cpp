// The message-table generator run on small catalogues: a well-formed one gives
// the ids the message-compiler rules define; a malformed one fails with the
// line at fault and writes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The line numbers expected in RejectsMalformedCatalogues count these seven lines, so a line added
// or removed here shifts them all. Korvu gives a symbol after its value, which the header turns
// into a define of its own; Etw gives none.
const char* const kPrologue =
    "MessageIdTypedef=NTSTATUS\n"
    "SeverityNames=(Success=0x0\n"
    "               Informational=0x1\n"
    "               Warning=0x2\n"
    "               Error=0x3)\n"
    "FacilityNames=(Korvu=0x004:FACILITY_KORVU Etw=0x100)\n"
    "LanguageNames=(English=0x409:MSG00409)\n";

struct RunResult {
    // Wait status from std::system, not the plain exit code, so the tests compare it with zero and
    // nothing else.
    int status;
    std::string errors;
    std::string header;  // empty when not written
};

// Gives each test a scratch directory of its own and runs the generator there as a child process.
// Run puts the catalogue on disk, starts the tool through the shell and reads back its error
// output and header, which DefineOf then searches.
class MessageGenerator : public ::testing::Test {
protected:
    // Without both macros there is no tool to run. A skip in SetUp keeps the test body from
    // running, so the empty result that Run would return in such a build is never judged.
    void SetUp() override {
#if !defined(KORVU_PYTHON_EXECUTABLE) || !defined(KORVU_MESSAGE_GENERATOR)
        GTEST_SKIP() << "built without the message generator";
#else
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep test processes running side by side apart. A
        // directory left by an earlier process with the same id is removed first, so no old header
        // can pass for a new one.
        m_dir = fs::temp_directory_path() /
                ("korvu-mcgen-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
#endif
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no directory was chosen and the path is
        // still empty.
        if (!m_dir.empty()) {
            fs::remove_all(m_dir);
        }
    }

    // Runs the generator on the catalogue with further options (--customer ...).
    RunResult Run(const std::string& catalogue, const std::string& options = "") {
        RunResult result{};
#if defined(KORVU_PYTHON_EXECUTABLE) && defined(KORVU_MESSAGE_GENERATOR)
        const fs::path mc = m_dir / "Test.mc";
        const fs::path header = m_dir / "Test.h";
        const fs::path errors = m_dir / "errors.txt";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the generator opens it. The directory is not emptied between runs of one
        // test: a header written by one run would still be there after a failing one, so
        // well-formed and malformed catalogues belong in separate tests.
        std::ofstream(mc, std::ios::binary) << catalogue;
        // Paths are quoted so that blanks in them survive the shell; options stay unquoted so that
        // they split into separate arguments. The table files are requested too but not read back.
        const std::string command = std::string("\"") + KORVU_PYTHON_EXECUTABLE + "\" \"" + KORVU_MESSAGE_GENERATOR +
                                    "\" \"" + mc.string() + "\" --header \"" + header.string() + "\" --table-header \"" +
                                    (m_dir / "Table.h").string() + "\" --table-source \"" +
                                    (m_dir / "Table.c").string() + "\" " + options + " 2> \"" + errors.string() + "\"";
        result.status = std::system(command.c_str());
        result.errors = Read(errors);
        result.header = Read(header);
#endif
        return result;
    }

    // The value of "#define name value" in the header, "" when it has no such line.
    static std::string DefineOf(const std::string& header, const std::string& name) {
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string define, symbol, value;
            // The value is read as a single word, which suits "((NTSTATUS)0xA004001FL)" because it
            // holds no blank. A define without a value, such as an include guard, fails the
            // extraction and is passed over.
            if (words >> define >> symbol >> value && define == "#define" && symbol == name) {
                return value;
            }
        }
        return "";
    }

    // A file that does not exist gives an empty string, the same as an empty file; the check that
    // no header was written relies on this.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path m_dir;
};

// Omitted MessageId counts on from the previous one, Severity and Facility carry
// over, and the customer flag sets bit 29 of every id, as a standard message
// compiler's does.
TEST_F(MessageGenerator, ComposesIdsAsTheMessageCompilerDoes) {
    const std::string catalogue = std::string(kPrologue) +
                                  "MessageId=0x001F\nSeverity=Warning\nFacility=Korvu\nSymbolicName=FIRST\nLanguage=English\n"
                                  "%2%n\nText one.%n\n.\n"
                                  "MessageId=\nSymbolicName=SECOND\nLanguage=English\nText two.\n.\n"
                                  "MessageId=+2\nSeverity=Informational\nFacility=Etw\nSymbolicName=THIRD\nLanguage=English\n"
                                  "Three\n.\n";
    // An id is severity << 30, the customer bit 29, facility << 16 and the code. FIRST is
    // 0x80000000 + 0x20000000 + 0x40000 + 0x1F = 0xA004001F. SECOND takes code 0x20, and "+2"
    // takes THIRD to 0x22 with severity 1 and facility 0x100: 0x61000022. Without the flag each is
    // lower by 0x20000000.
    const struct {
        const char* options;
        const char* first;
        const char* second;
        const char* third;
    } cases[] = {
        {"--customer", "((NTSTATUS)0xA004001FL)", "((NTSTATUS)0xA0040020L)", "((NTSTATUS)0x61000022L)"},
        {"", "((NTSTATUS)0x8004001FL)", "((NTSTATUS)0x80040020L)", "((NTSTATUS)0x41000022L)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const RunResult r = Run(catalogue, c.options);
        // Without a successful run the header has nothing to compare, so the test stops here and
        // shows the report.
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(DefineOf(r.header, "FIRST"), c.first) << r.header;
        EXPECT_EQ(DefineOf(r.header, "SECOND"), c.second) << r.header;
        EXPECT_EQ(DefineOf(r.header, "THIRD"), c.third) << r.header;
        EXPECT_EQ(DefineOf(r.header, "FACILITY_KORVU"), "0x4") << r.header;
    }
}

struct BadCatalogue {
    const char* what;
    std::string body;      // follows the prologue
    // Searched for as a substring, so the rest of the wording may change freely.
    const char* error;     // part of the report
    int line;              // line of the report, counted in the whole file
};

TEST_F(MessageGenerator, RejectsMalformedCatalogues) {
    // The prologue holds 7 lines; the first message below starts on line 8.
    const std::string good = "MessageId=0x1\nSeverity=Error\nFacility=Korvu\nSymbolicName=GOOD\nLanguage=English\nText.\n.\n";
    const BadCatalogue cases[] = {
        {"duplicate id", good + "MessageId=0x1\nSeverity=Error\nFacility=Korvu\nSymbolicName=AGAIN\nLanguage=English\nX\n.\n",
         "duplicate message id 0xE0040001", 15},
        {"missing terminator", good + "MessageId=0x2\nLanguage=English\nText without its end.\n", "not ended", 16},
        {"terminator with a trailing blank", "MessageId=0x2\nSeverity=Error\nFacility=Korvu\nLanguage=English\nText.\n. \n",
         "not ended", 11},
        {"bad severity", "MessageId=0x2\nSeverity=Fatal\nLanguage=English\nX\n.\n", "bad severity \"Fatal\"", 9},
        {"bad facility", "MessageId=0x2\nSeverity=Error\nFacility=Nowhere\nLanguage=English\nX\n.\n", "bad facility", 10},
        {"bad language", "MessageId=0x2\nSeverity=Error\nFacility=Korvu\nLanguage=Klingon\nX\n.\n", "bad language", 11},
        {"id out of range", "MessageId=0x10000\nSeverity=Error\nFacility=Korvu\nLanguage=English\nX\n.\n", "out of range", 8},
        {"duplicate symbolic name",
         good + "MessageId=0x2\nSeverity=Error\nFacility=Korvu\nSymbolicName=GOOD\nLanguage=English\nX\n.\n",
         "SymbolicName GOOD already used on line 11", 18},
        {"unknown keyword", good + "MessageKind=Loud\n", "unknown keyword", 15},
        {"message without text", "MessageId=0x2\nSeverity=Error\nFacility=Korvu\n" + good, "has no text", 11},
        {"unclosed list", "SeverityNames=(Loud=0x1\n" + good, "not closed", 8},
        // A facility is 12 bits: the customer bit is the compiler's flag, not part of a facility.
        {"facility with the customer bit", "FacilityNames=(Wide=0x2004)\n" + good,
         "Wide is out of range (0 to 0xFFF)", 8},
    };
    for (const BadCatalogue& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Run(std::string(kPrologue) + c.body, "--customer");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.errors.find("Test.mc:" + std::to_string(c.line) + ": error:"), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
        EXPECT_TRUE(r.header.empty()) << "nothing is written for a malformed catalogue";
    }
}

}  // namespace
