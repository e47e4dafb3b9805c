// The string-resource generator run on small scripts: a well-formed one gives
// the texts the resource compiler would store; a malformed one fails with the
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

// One run as the tests see it: how the process ended, what it wrote to standard error, and the two
// files it may have produced.
struct RunResult {
    int status;
    std::string errors;
    std::string header;  // empty when not written
    std::string source;
};

// Runs the string generator as a child process on a script saved in a scratch directory, then
// hands back both generated files as text. The tests search that text and do not compile it.
class StringTableGenerator : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(KORVU_PYTHON_EXECUTABLE) || !defined(KORVU_STRING_GENERATOR)
        // Skipping here also keeps the test body from running, so Run is not reached without a
        // generator.
        GTEST_SKIP() << "built without the string generator";
#else
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The name joins process id and test name, so tests run in parallel do not overwrite each
        // other's files.
        m_dir = fs::temp_directory_path() / ("korvu-rcgen-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
#endif
    }
    void TearDown() override {
        // Empty after a skip, when there is nothing to remove.
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    RunResult Run(const std::string& script) {
        RunResult result{};
#if defined(KORVU_PYTHON_EXECUTABLE) && defined(KORVU_STRING_GENERATOR)
        const fs::path rc = m_dir / "Test.rc";
        const fs::path header = m_dir / "Test.h";
        const fs::path source = m_dir / "Test.c";
        const fs::path errors = m_dir / "errors.txt";
        // The temporary stream closes the file at the end of the statement, so the script is
        // complete on disk before the command starts.
        std::ofstream(rc, std::ios::binary) << script;
        // The value of --name becomes the array name in the generated code, which is why the test
        // looks for TestStrings[].
        const std::string command = std::string("\"") + KORVU_PYTHON_EXECUTABLE + "\" \"" + KORVU_STRING_GENERATOR +
                                    "\" \"" + rc.string() + "\" --name TestStrings --header \"" + header.string() +
                                    "\" --source \"" + source.string() + "\" 2> \"" + errors.string() + "\"";
        result.status = std::system(command.c_str());
        result.errors = Read(errors);
        result.header = Read(header);
        result.source = Read(source);
#endif
        return result;
    }

    // A missing file reads as an empty string, which is how a run that wrote nothing is
    // recognised.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path m_dir;
};

// The script covers both forms of an entry, with and without a comma after the id, and an id given
// by name. A doubled quote stands for one quote, and // inside a string is text.
TEST_F(StringTableGenerator, StoresTheTextsByIdAsTheResourceCompilerDoes) {
    const RunResult r = Run("// counters\n#define IDS_BASE 0x10\nSTRINGTABLE\nBEGIN\n"
                            "    IDS_BASE \"Say \"\"hi\"\" // not a comment\"  // a comment\n"
                            "    3, \"tab\\there\"\n"
                            "END\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.header.find("#define IDS_BASE"), std::string::npos) << r.header;
    EXPECT_NE(r.header.find("extern const struct KorvuStringEntry TestStrings[];"), std::string::npos) << r.header;
    // Ordered by id, with the UTF-8 length and the UTF-16 text.
    const std::size_t three = r.source.find("{ 3u, 8u, \"tab\\there\", 8u, u\"tab\\there\" }");
    // IDS_BASE is 0x10, hence 16. The length 25 counts each doubled quote once and leaves out the
    // trailing comment.
    const std::size_t sixteen = r.source.find("{ 16u, 25u, \"Say \\\"hi\\\" // not a comment\", 25u,");
    ASSERT_NE(three, std::string::npos) << r.source;
    ASSERT_NE(sixteen, std::string::npos) << r.source;
    // The script gives 16 before 3, so this order shows that the generator sorts.
    EXPECT_LT(three, sixteen);
}

TEST_F(StringTableGenerator, RejectsMalformedScripts) {
    const struct {
        const char* what;
        std::string script;
        const char* error;
        int line;
    } cases[] = {
        {"duplicate id", "STRINGTABLE\nBEGIN\n1 \"a\"\n1 \"b\"\nEND\n", "already used on line 3", 4},
        {"unknown name", "STRINGTABLE\nBEGIN\nIDS_NONE \"a\"\nEND\n", "unknown name IDS_NONE", 3},
        {"unterminated string", "STRINGTABLE\nBEGIN\n1 \"a\nEND\n", "not terminated", 3},
        {"id out of range", "STRINGTABLE\nBEGIN\n65536 \"a\"\nEND\n", "out of range", 3},
        {"unclosed table", "\nSTRINGTABLE\nBEGIN\n1 \"a\"\n", "not closed", 2},
        {"text after the string", "STRINGTABLE\nBEGIN\n1 \"a\" \"b\"\nEND\n", "after the string", 3},
        {"no strings", "// nothing\n", "no string", 2},
        {"stray line", "STRINGTABLE\nBEGIN\nEND\nMENU\n", "unexpected line", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = Run(c.script);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.errors.find("Test.rc:" + std::to_string(c.line) + ": error:"), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
        // Both outputs must be absent; a header without its source would already be a failure.
        EXPECT_TRUE(r.header.empty() && r.source.empty()) << "nothing is written for a malformed script";
    }
}

}  // namespace
