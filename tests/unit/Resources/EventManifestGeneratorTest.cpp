// The manifest compiler run on small manifests: a well-formed one gives the
// descriptors and the message ids of its strings; one that refers to what it
// does not define fails with the line at fault and writes nothing, and so
// does the message table built from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A manifest with every kind of declaration; Part(...) replaces one piece.
// Its event refers to a standard level and opcode, which it does not
// declare; the level it declares is its own.
struct Pieces {
    // Value 16 is the 0x10 at the end of the id 0x50000010 expected for S_LEVEL.
    std::string levels = R"x(<levels><level name="Trace" value="16" message="$(string.S_LEVEL)"/></levels>)x";
    // Empty by default, yet Manifest still writes its line, so the numbers of the lines after it
    // do not shift.
    std::string opcodes;
    std::string task = R"x(<task name="T" value="5"/>)x";
    // The tid must match the template attribute of the event. The pointer field is there for its
    // size, which the generated source has to give as sizeof(PVOID).
    std::string tpl = R"x(<template tid="tid_two"><data name="A" inType="win:UInt64" outType="win:HexInt64"/><data name="P" inType="win:Pointer"/></template>)x";
    // Value 5 and version 1 go into both the descriptor and the message id 0xB0010005. Each name
    // here must be declared by another piece or be a standard win: one, which is what the refusal
    // cases break one at a time.
    std::string event = R"x(<event value="5" version="1" symbol="Ev" channel="Ch" level="win:Critical" opcode="win:Start" task="T" keywords="K" template="tid_two" message="$(string.S_EVENT)"/>)x";
    // The escaped ampersand has to come out as a plain one in the message table, which also
    // affects the length expected there.
    std::string strings =
        R"x(<string id="S_LEVEL" value="Trace"/><string id="S_EVENT" value="Event five &amp; more"/>)x";
};

// clang-format off
std::string Manifest(const Pieces& p) {
    // One element per line, so that a report names the line of the piece at fault.
    return "<?xml version=\"1.0\"?>\n"                                                             // 1
           "<instrumentationManifest>\n"                                                         // 2
           "<instrumentation><events>\n"                                                          // 3
           "<provider name=\"P\" guid=\"{01234567-89ab-cdef-0123-456789abcdef}\" symbol=\"PGuid\">\n"  // 4
           "<channels><channel chid=\"Ch\" name=\"P/Analytic\" type=\"Analytic\" value=\"17\" symbol=\"CH\"/></channels>\n"  // 5
           "<keywords><keyword name=\"K\" mask=\"0x4000000000000000\" symbol=\"KW\"/></keywords>\n"  // 6
           + p.levels + "\n"                                                                      // 7
           + p.opcodes + "\n"                                                                     // 8
           "<tasks>" + p.task + "</tasks>\n"                                                      // 9
           "<templates>" + p.tpl + "</templates>\n"                                               // 10
           "<events>" + p.event + "</events>\n"                                                   // 11
           "</provider></events></instrumentation>\n"                                             // 12
           "<localization><resources culture=\"en-US\"><stringTable>\n"                           // 13
           + p.strings + "\n"                                                                     // 14
           "</stringTable></resources></localization>\n"
           "</instrumentationManifest>\n";
}
// clang-format on

const char* const kCatalogue =
    "SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)\n"
    "FacilityNames=(Korvu=0x004)\n"
    "LanguageNames=(English=0x409:MSG00409)\n"
    "MessageId=0x0001\nSeverity=Informational\nFacility=Korvu\nSymbolicName=EVENT_ONE\nLanguage=English\n"
    "%2%n\nOne.%n\n.\n";

// What one generator run left behind. The status is the raw result of std::system, so tests
// compare it only with 0; it stays -1 when nothing was run.
struct RunResult {
    int status = -1;
    std::string errors;
    std::string header;  // empty when not written
    std::string source;
    std::string table;   // the message table's source (message-table runs)
};

// Each test works in a directory of its own. Compile and Table write their inputs there, run a
// generator through the shell and read the results back as strings, so a result stays valid after
// the next run overwrites the files.
class EventManifestGenerator : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(KORVU_PYTHON_EXECUTABLE) || !defined(KORVU_MANIFEST_GENERATOR) || !defined(KORVU_MESSAGE_GENERATOR)
        // A skip in SetUp keeps the test body from running. m_dir stays empty, and TearDown then
        // removes nothing.
        GTEST_SKIP() << "built without the manifest compiler";
#else
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep tests that run at the same time out of each
        // other's files. A directory left under the same name is cleared first, so old output
        // cannot be taken for new.
        m_dir = fs::temp_directory_path() / ("korvu-mangen-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
#endif
    }
    void TearDown() override {
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    // A file that does not exist reads as an empty string, which is how the tests see that nothing
    // was written. Binary mode keeps line ends as they are.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Quoted so that a path with a space remains one argument to the shell.
    std::string Quoted(const fs::path& p) const { return "\"" + p.string() + "\""; }

    // The manifest compiler on the manifest.
    RunResult Compile(const std::string& manifest) {
        RunResult r;
#if defined(KORVU_PYTHON_EXECUTABLE) && defined(KORVU_MANIFEST_GENERATOR)
        // The stream is a temporary: it is destroyed at the end of this statement, which flushes
        // and closes the file before the command reads it.
        std::ofstream(m_dir / "Test.man", std::ios::binary) << manifest;
        const std::string command = std::string("\"") + KORVU_PYTHON_EXECUTABLE + "\" \"" + KORVU_MANIFEST_GENERATOR +
                                    "\" " + Quoted(m_dir / "Test.man") + " --header " + Quoted(m_dir / "Events.h") +
                                    " --source " + Quoted(m_dir / "Events.c") + " --manifest-source " +
                                    Quoted(m_dir / "Text.c") + " 2> " + Quoted(m_dir / "errors.txt");
        // Waits for the generator to end, so the files read next are complete. The shell truncates
        // errors.txt on each run, so it holds the report of this run alone. The generated files
        // are not removed between runs: output wrongly written for one case could be seen again in
        // the cases after it.
        r.status = std::system(command.c_str());
        r.errors = Read(m_dir / "errors.txt");
        r.header = Read(m_dir / "Events.h");
        r.source = Read(m_dir / "Events.c");
#endif
        return r;
    }

    // The message-table generator on a catalogue with the manifest's strings.
    RunResult Table(const std::string& catalogue, const std::string& manifest) {
        RunResult r;
#if defined(KORVU_PYTHON_EXECUTABLE) && defined(KORVU_MESSAGE_GENERATOR)
        // The catalogue and the manifest are both written anew, so a Table call does not depend on
        // a Compile call before it.
        std::ofstream(m_dir / "Test.mc", std::ios::binary) << catalogue;
        std::ofstream(m_dir / "Test.man", std::ios::binary) << manifest;
        const std::string command = std::string("\"") + KORVU_PYTHON_EXECUTABLE + "\" \"" + KORVU_MESSAGE_GENERATOR +
                                    "\" " + Quoted(m_dir / "Test.mc") + " --customer --manifest " +
                                    Quoted(m_dir / "Test.man") + " --header " + Quoted(m_dir / "Messages.h") +
                                    " --table-header " + Quoted(m_dir / "Table.h") + " --table-source " +
                                    Quoted(m_dir / "Table.c") + " 2> " + Quoted(m_dir / "errors.txt");
        r.status = std::system(command.c_str());
        r.errors = Read(m_dir / "errors.txt");
        r.header = Read(m_dir / "Messages.h");
        r.table = Read(m_dir / "Table.c");
#endif
        return r;
    }

    fs::path m_dir;
};

// Plain substring search; the spacing inside an expected piece therefore has to match the
// generated text exactly.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(EventManifestGenerator, GivesTheDescriptorsAndStringIdsOfTheManifest) {
    const RunResult r = Compile(Manifest(Pieces{}));
    // Stops here on failure and prints the report, as the checks below would only repeat that the
    // output is empty.
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(Has(r.header, "#define Ev_value 5\n")) << r.header;
    EXPECT_TRUE(Has(r.header, "extern const EVENT_DESCRIPTOR Ev;")) << r.header;
    // The same 17 appears as the channel 0x11 in the descriptor below.
    EXPECT_TRUE(Has(r.header, "#define CH 17\n")) << r.header;
    EXPECT_TRUE(Has(r.header, "#define KW 0x4000000000000000ULL\n")) << r.header;
    // Opcode name 0x30000000 | opcode, level name 0x50000000 | level, event
    // message 0xB0000000 | version << 16 | id; the strings of the standard
    // level and opcode the event uses are supplied, the other standard ones
    // are left out.
    EXPECT_TRUE(Has(r.header, "ETW_STRING_OPCODE_START                  0x30000001UL")) << r.header;
    EXPECT_TRUE(Has(r.header, "ETW_STRING_LEVEL_CRITICAL                0x50000001UL")) << r.header;
    EXPECT_FALSE(Has(r.header, "ETW_STRING_OPCODE_STOP")) << r.header;
    // The manifest's own level: 0x50000000 | 16.
    EXPECT_TRUE(Has(r.header, "S_LEVEL                                  0x50000010UL")) << r.header;
    // Version 1 shifted left by 16 gives 0x10000, and with id 5 and the base 0xB0000000 the result
    // is 0xB0010005.
    EXPECT_TRUE(Has(r.header, "S_EVENT                                  0xB0010005UL")) << r.header;
    // {Id, Version, Channel, Level, Opcode, Task, Keyword}
    EXPECT_TRUE(Has(r.source, "const EVENT_DESCRIPTOR Ev = {0x0005, 0x01, 0x11, 0x01, 0x01, 0x0005, 0x4000000000000000ULL};"))
        << r.source;
    EXPECT_TRUE(Has(r.source, "{ \"P\", KORVU_ETW_INTYPE_POINTER, sizeof(PVOID) }")) << r.source;
    // The first three groups of the GUID become whole numbers; the last two are written out byte
    // by byte, in the order of the text.
    EXPECT_TRUE(Has(r.source, "const GUID PGuid = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};"))
        << r.source;

    // The same strings land in the message table beside the catalogue's
    // messages, each text ended by CR LF.
    const RunResult t = Table(kCatalogue, Manifest(Pieces{}));
    ASSERT_EQ(t.status, 0) << t.errors;
    // Informational severity 1 in the top two bits gives 0x40000000, the customer bit adds
    // 0x20000000, facility 4 adds 0x00040000 and the message id 1, in all 0x60040001.
    EXPECT_TRUE(Has(t.table, "{ 0x60040001u, \"EVENT_ONE\"")) << t.table;
    // The length counts the CR LF: 5 characters of Start and 2 more make 7.
    EXPECT_TRUE(Has(t.table, "{ 0x30000001u, \"ETW_STRING_OPCODE_START\", 7u,\n      \"Start\\r\\n\" },")) << t.table;
    EXPECT_TRUE(Has(t.table, "{ 0x50000001u, \"ETW_STRING_LEVEL_CRITICAL\", 10u,\n      \"Critical\\r\\n\" },"))
        << t.table;
    // The 17 characters are counted after the entity is decoded, plus 2 for the CR LF. Counting
    // the escaped form would give 23.
    EXPECT_TRUE(Has(t.table, "{ 0xB0010005u, \"S_EVENT\", 19u,\n      \"Event five & more\\r\\n\" },")) << t.table;
}

// One refusal case. The line is that of the manifest text, as Manifest lays it out, so moving a
// line there means changing the numbers in the cases.
struct BadManifest {
    const char* what;
    Pieces pieces;
    const char* error;  // part of the report
    int line;
};

// Takes a pointer to the member to replace and leaves the other pieces at their defaults, so each
// case departs from the good manifest in one piece.
Pieces With(std::string Pieces::*piece, std::string text) {
    Pieces p;
    p.*piece = std::move(text);
    return p;
}

std::string EventWith(const std::string& from, const std::string& to) {
    std::string event = Pieces{}.event;
    // Replaces the first occurrence only. The text must occur in the event: otherwise find gives
    // npos and replace throws std::out_of_range.
    event.replace(event.find(from), from.size(), to);
    return event;
}

TEST_F(EventManifestGenerator, RefusesAManifestThatRefersToWhatItDoesNotDefine) {
    const BadManifest cases[] = {
        {"undefined string", With(&Pieces::event, EventWith("S_EVENT", "S_NOWHERE")),
         "refers to a string the manifest does not define", 11},
        {"undefined template", With(&Pieces::event, EventWith("tid_two", "tid_none")),
         "template \"tid_none\", which the manifest does not define", 11},
        {"undefined task", With(&Pieces::task, R"x(<task name="U" value="5"/>)x"),
         "task \"T\", which the manifest does not define", 11},
        {"undefined level", With(&Pieces::event, EventWith("win:Critical", "Loud")),
         "level \"Loud\", which the manifest does not define", 11},
        {"undefined opcode", With(&Pieces::event, EventWith("win:Start", "Begin")),
         "opcode \"Begin\", which the manifest does not define", 11},
        {"standard level declared again",
         With(&Pieces::levels, R"x(<levels><level name="win:Critical" value="1"/></levels>)x"),
         "level \"win:Critical\" is a standard level", 7},
        {"standard opcode declared again",
         With(&Pieces::opcodes, R"x(<opcodes><opcode name="win:Start" value="1"/></opcodes>)x"),
         "opcode \"win:Start\" is a standard opcode", 8},
        {"string of a standard opcode given",
         With(&Pieces::strings, Pieces{}.strings + R"x(<string id="ETW_STRING_OPCODE_START" value="Go"/>)x"),
         "which this compiler supplies", 14},
        {"undefined channel", With(&Pieces::event, EventWith("\"Ch\"", "\"Other\"")),
         "channel \"Other\", which the manifest does not define", 11},
        {"undefined keyword", With(&Pieces::event, EventWith("\"K\"", "\"K Z\"")),
         "keyword \"Z\", which the manifest does not define", 11},
        {"string referred to by nothing",
         With(&Pieces::strings, Pieces{}.strings + R"x(<string id="S_SPARE" value="Spare"/>)x"),
         "referred to by nothing", 14},
        {"event declared twice", With(&Pieces::event, Pieces{}.event + EventWith("Ev", "Ev2")),
         "event 5 version 1 is declared twice", 11},
        {"unknown field type",
         With(&Pieces::tpl, R"x(<template tid="tid_two"><data name="A" inType="win:Float"/></template>)x"),
         "unknown inType \"win:Float\"", 10},
        {"not well-formed", With(&Pieces::task, R"x(<task name="T" value="5">)x"), "not well-formed", 9},
    };
    for (const BadManifest& c : cases) {
        // Names the case in each failure message. The checks in the loop are EXPECTs, so one
        // failing case does not hide the rest.
        SCOPED_TRACE(c.what);
        const RunResult r = Compile(Manifest(c.pieces));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(Has(r.errors, "Test.man:" + std::to_string(c.line) + ": error:")) << r.errors;
        EXPECT_TRUE(Has(r.errors, c.error)) << r.errors;
        EXPECT_TRUE(r.header.empty() && r.source.empty()) << "nothing is written for a bad manifest";
        // The message table, which carries the manifest's strings, is refused with it.
        const RunResult t = Table(kCatalogue, Manifest(c.pieces));
        // The catalogue is the one the first test accepts, so the refusal can come only from the
        // manifest.
        EXPECT_NE(t.status, 0);
        EXPECT_TRUE(Has(t.errors, "Test.man:" + std::to_string(c.line) + ": error:")) << t.errors;
        EXPECT_TRUE(t.header.empty() && t.table.empty());
    }
}

TEST_F(EventManifestGenerator, RefusesAStringWhoseNameTheCatalogueAlreadyGives) {
    // The manifest's ids carry the reserved bit, which no catalogue id has; a
    // string id can still be a symbolic name of the catalogue, and the two
    // headers would then define it twice.
    const std::string catalogue = std::string(kCatalogue) +
                                  "MessageId=0x0002\nSeverity=Informational\nFacility=Korvu\nSymbolicName=S_EVENT\n"
                                  "Language=English\n%2%n\nTwo.%n\n.\n";
    // Both inputs are valid on their own, and the ids differ: the added message would be
    // 0x60040002, the event string 0xB0010005. Only the shared name S_EVENT is left as a reason to
    // refuse.
    const RunResult t = Table(catalogue, Manifest(Pieces{}));
    EXPECT_NE(t.status, 0);
    EXPECT_TRUE(Has(t.errors, "string id \"S_EVENT\" is also a SymbolicName of the catalogue")) << t.errors;
    EXPECT_TRUE(t.table.empty());
}

}  // namespace
