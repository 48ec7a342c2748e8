// The debug monitor run for real: commands written into its standard input reach the
// callback, its echo and diagnostics are read back from standard output and error, and
// report lines are decoded back to the records given.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/fault.h"
#include "host/output_capture.h"
#include "tls/base64.h"
#include "wex/wex.h"
#include "wex/wex_base.h"
#include "wex/wex_input.h"
#include "wex/wex_output.h"

namespace {

using Capture = host::OutputCapture;

// Standard input from a pipe the test writes into.
class Input {
public:
    // Puts the read end of a fresh pipe on descriptor 0 and keeps a duplicate of the old standard
    // input for the destructor. Code that reads standard input by descriptor then gets exactly
    // what type() writes.
    Input() {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        // Descriptor 0 now refers to the read end, so the first descriptor for it is no longer
        // needed and would otherwise leak.
        close(fds[0]);
        writer_ = fds[1];
    }
    // The monitor must have ended before this runs: a reader still at work would find the old
    // standard input under descriptor 0 halfway through.
    ~Input() {
        closeWriter();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // Writes the text in one call and expects all of it to be taken. The texts must fit into the
    // pipe's free space, since a test that reads on the same thread would otherwise block here.
    // ASSERT_EQ returns from this function only, not from the test that called it.
    void type(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(writer_, text.data(), text.size()));
    }
    // May be called early to produce an end of input. The -1 keeps the destructor from closing the
    // number a second time, when it might already belong to another descriptor.
    void closeWriter() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    int saved_;
    int writer_ = -1;
};

// Tells whether count characters from position from are all decimal digits. A range past the end
// gives false, and a count of 0 gives true, which reportLines relies on for lines without a number
// before the comma.
bool isDigits(const std::string& s, size_t from, size_t count) {
    if (from + count > s.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Records the callback's calls.
struct Calls {
    // record appends to seen under this mutex, and waitForCount and count read it the same way.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> seen;  // type, value
    // What record returns to the monitor. A test sets it before typing the command whose callbacks
    // shall see it.
    int32_t answer = 0;
    void* expectedUser = nullptr;
    bool wrongUser = false;

    // Waits in steps of at most 10 ms, 3000 of them, so a missing call fails the test after about
    // 30 seconds instead of hanging it. More than n calls also count as success; tests that need
    // the exact number compare seen itself.
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        for (int i = 0; i < 3000 && seen.size() < n; ++i) {
            host::clock::waitUntil(changed, lock, host::clock::monotonicUs() + 10000);
        }
        return seen.size() >= n;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

// The callback given to tejWexInit, whose user pointer must be a Calls. It notes the call before
// it answers, so a count of n says that the nth call has been entered, not that its result has
// been dealt with.
int32_t record(TejWexCmdType type, int32_t value, void* user) {
    auto* calls = static_cast<Calls*>(user);
    std::lock_guard<std::mutex> lock(calls->mutex);
    calls->seen.emplace_back(type, value);
    calls->changed.notify_all();
    return calls->answer;
}

std::vector<std::pair<int, int>> allFourStates() { return {{0, 0}, {1, 0}, {2, 0}, {3, 0}}; }

// The monitor with its standard input on a pipe for the whole of its life.
class WexMonitor : public ::testing::Test {
protected:
    // The pipe has to be in place before the monitor starts, or the monitor could read from the
    // test runner's own standard input.
    void SetUp() override {
        input_ = std::make_unique<Input>();
        ASSERT_EQ(0, tejWexInit(record, &calls_));
    }
    // The reverse order of SetUp: the monitor is ended while descriptor 0 is still the pipe, and
    // only then is the old standard input put back.
    void TearDown() override {
        EXPECT_EQ(0, tejWexTerm());
        input_.reset();
    }

    Calls calls_;
    std::unique_ptr<Input> input_;
};

TEST_F(WexMonitor, StartAndUpdateAskForEveryStateStopDoesNothing) {
    Input& input = *input_;
    Capture out(STDOUT_FILENO);
    input.type("stop\n");
    // The echo shows that the text was read. A call that "stop" caused only after the count below
    // would still be found, because the comparison after "update" demands exactly eight entries.
    ASSERT_TRUE(out.waitForText("stop<0A>\r\n"));
    EXPECT_EQ(0u, calls_.count());
    input.type("start\n");
    ASSERT_TRUE(calls_.waitForCount(4));
    input.type("update\n");
    ASSERT_TRUE(calls_.waitForCount(8));
    std::vector<std::pair<int, int>> expected = allFourStates();
    expected.insert(expected.end(), expected.begin(), expected.end());
    EXPECT_EQ(expected, calls_.seen);
    // A command matches as a prefix of the typed text.
    input.type("startle");
    // The word was typed without a newline, so a command does not have to wait for the end of a
    // line. The four new calls raise the count from 8 to 12.
    ASSERT_TRUE(calls_.waitForCount(12));
}

TEST_F(WexMonitor, LongLineIsCutIntoCommandsOf32Characters) {
    Input& input = *input_;
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    // 5 + 27 + 7 characters and the newline make 40. The first 32 are "start" and the x's, which
    // match the start command and give four calls; the last 8, "abcdefg" and the newline, match no
    // command and give the diagnostic, where ffffffff is -1 in 32-bit hexadecimal.
    std::string line = "start" + std::string(27, 'x') + "abcdefg\n";  // 40 characters
    input.type(line);
    ASSERT_TRUE(out.waitForText("abcdefg<0A>\r\n"));
    ASSERT_TRUE(err.waitForText("wexInput(ffffffff)"));
    ASSERT_TRUE(calls_.waitForCount(4));
    std::string echoed = out.contents();
    // The echo runs on across the cut: the 32nd and 33rd characters stand side by side with
    // nothing between them.
    EXPECT_NE(std::string::npos, echoed.find(line.substr(0, 32) + "abcdefg<0A>\r\n"));
    std::string diagnostics = err.contents();
    size_t at = diagnostics.find("[ERROR][libwex_input L.");
    ASSERT_NE(std::string::npos, at) << diagnostics;
    size_t tail = diagnostics.find("]: wexInput(ffffffff)\n", at);
    ASSERT_NE(std::string::npos, tail);
    // "[ERROR][libwex_input L." is 23 characters long, so the source line number starts at at + 23
    // and ends before tail. Only its being digits is checked, so that edits to the reporting
    // source do not break the test.
    EXPECT_TRUE(isDigits(diagnostics, at + 23, tail - at - 23)) << diagnostics;
}

TEST_F(WexMonitor, ControlCharactersAreEchoedInHex) {
    Input& input = *input_;
    Capture out(STDOUT_FILENO);
    // Tab is 09, delete is 7F and newline is 0A. The newline is shown as its code and is also
    // followed by a real carriage return and line feed.
    input.type("a\tb\x7f\n");
    ASSERT_TRUE(out.waitForText("a<09>b<7F><0A>\r\n"));
}

TEST_F(WexMonitor, NegativeCallbackResultsAreLoggedAndEveryTypeIsStillAsked) {
    Input& input = *input_;
    Capture err(STDERR_FILENO);
    // As a 32-bit hexadecimal number -7 is fffffff9, the text looked for below.
    calls_.answer = -7;
    input.type("update\n");
    ASSERT_TRUE(calls_.waitForCount(4));
    // Four calls are not enough to wait for: the count reaches four inside the last callback,
    // before its result can have been logged. The line of the last type is therefore awaited as
    // well.
    ASSERT_TRUE(err.waitForText("type[ZOVI_UL_TASK_LIST]"));
    std::string text = err.contents();
    for (const char* name : {"GET_OXA_CORE_STATE", "HDD_STATE", "ZOVI_DL_TASK_LIST", "ZOVI_UL_TASK_LIST"}) {
        EXPECT_NE(std::string::npos, text.find(std::string("oxaCoreCallback(fffffff9) type[") + name + "]"))
            << text;
    }
    EXPECT_EQ(allFourStates(), calls_.seen);
}

TEST_F(WexMonitor, EndOfInputLeavesTheMonitorStoppable) {
    Input& input = *input_;
    input.type("start\n");
    ASSERT_TRUE(calls_.waitForCount(4));
    // This was the pipe's only write end, so further reads return 0 at once instead of blocking.
    // What the test really checks is that tejWexTerm in TearDown still gives 0.
    input.closeWriter();
    // TearDown stops the input thread, which now sees only the end of input.
}

// Report lines: "[YYYY-MM-DD hh:mm:ss.mmm] " number "," base64.
struct ReportLine {
    // The digits before the comma, empty for report codes that have no number.
    std::string number;
    std::string base64;
    std::string bytes;
};

// Parses every report line of the text; lines of other kinds are skipped.
std::vector<ReportLine> reportLines(const std::string& text) {
    std::vector<ReportLine> lines;
    size_t at = 0;
    while (at < text.size()) {
        // Only lines that already have their newline are taken. The tests call this on output that
        // is still growing, and a line cut in the middle would otherwise decode to a wrong record.
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // [YYYY-MM-DD hh:mm:ss.mmm] = 25 characters, then a blank.
        if (line.size() < 27 || line[0] != '[' || line[24] != ']' || line[25] != ' ' ||
            !isDigits(line, 1, 4) || line[5] != '-' || !isDigits(line, 6, 2) || line[8] != '-' ||
            !isDigits(line, 9, 2) || line[11] != ' ' || !isDigits(line, 12, 2) || line[14] != ':' ||
            !isDigits(line, 15, 2) || line[17] != ':' || !isDigits(line, 18, 2) || line[20] != '.' ||
            !isDigits(line, 21, 3)) {
            continue;
        }
        // The time stamp and its blank fill positions 0 to 25, so the number starts at 26. A comma
        // right at 26 means a count of 0, which isDigits accepts, and the number stays empty.
        size_t comma = line.find(',', 26);
        if (comma == std::string::npos || !isDigits(line, 26, comma - 26)) continue;
        std::string b64 = line.substr(comma + 1);
        // The buffer is sized from the text length alone and is cut below to the count the decoder
        // returns.
        std::string bytes(tejBase64DecodedSize(b64.size()), '\0');
        int32_t n = tejBase64Decoder(bytes.data(), b64.data(), b64.size());
        // Text that does not decode fails the test but still yields an entry with no bytes, so the
        // positions of the lines after it do not shift.
        EXPECT_GE(n, 0) << b64;
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        lines.push_back({line.substr(26, comma - 26), b64, bytes});
    }
    return lines;
}

// Makes test data that can be computed again for the comparison. Seed 1 gives 31, 38, 45 and so
// on, each cut to 8 bits. The bytes include zeros and values above 127, so a record handled as
// text would come back wrong.
std::string recordBytes(size_t length, int seed) {
    std::string r(length, '\0');
    for (size_t i = 0; i < length; ++i) r[i] = static_cast<char>(seed * 31 + i * 7);
    return r;
}

TEST_F(WexMonitor, ReportLinesDecodeToTheRecords) {
    Capture err(STDERR_FILENO);
    struct Case {
        int32_t code;
        size_t length;
        const char* number;
    };
    // Codes 0 to 4 come out as 4, 5, 1, 2, 3, so the number in the line is not the code itself.
    // Codes 9 and -1 have no number, yet their records are accepted and written. The last case has
    // the greatest length allowed, 256.
    const Case cases[] = {
        {0, 5, "4"}, {1, 5, "5"}, {2, 5, "1"}, {3, 5, "2"}, {4, 5, "3"},
        {TEJ_WEX_REPORT_NETWORK_EVENT, 24, "6"}, {TEJ_WEX_REPORT_UPDATE_EVENT, 128, "7"},
        {9, 3, ""}, {-1, 1, ""}, {5, 256, "6"},
    };
    int seed = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(0, tejWexReport(c.code, recordBytes(c.length, ++seed).data(), static_cast<uint32_t>(c.length)));
    }
    ASSERT_TRUE(err.waitFor([&](const std::string& s) { return reportLines(s).size() == std::size(cases); }));
    std::vector<ReportLine> lines = reportLines(err.contents());
    // Starting over makes the second loop compute the same bytes as the first: case i has seed i +
    // 1 in both.
    seed = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].number, lines[i].number);
        EXPECT_EQ(recordBytes(cases[i].length, ++seed), lines[i].bytes);
    }
    // A network event gives 32 characters, an update event 172, a full record 344.
    EXPECT_EQ(32u, lines[5].base64.size());
    // Base64 makes four characters of each started group of three bytes: 24 bytes are 8 groups and
    // 32 characters, 128 are 43 groups and 172, 256 are 86 groups and 344.
    EXPECT_EQ(172u, lines[6].base64.size());
    EXPECT_EQ(344u, lines[9].base64.size());
    // The blank after the time stamp is followed directly by the comma, which shows that a code
    // without a number leaves the place empty.
    EXPECT_NE(std::string::npos, err.contents().find("] ," + lines[7].base64 + "\n"));  // code 9
}

TEST_F(WexMonitor, ReportsThatCannotBeTaken) {
    // One byte more than the 256 that ReportLinesDecodeToTheRecords gets through.
    std::string big(257, 'x');
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, tejWexReport(5, big.data(), 257));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, tejWexReport(5, big.data(), 0));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, tejWexReport(5, nullptr, 4));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexOutputReport(5, nullptr, 4));
    EXPECT_EQ(0, wexOutputReport(5, big.data(), 0));  // only the interface refuses 0 bytes
}

TEST_F(WexMonitor, SixteenSlotsThenNoSlotUntilTheThreadCatchesUp) {
    Capture err(STDERR_FILENO);
    // Holding the stream's lock keeps the output thread from finishing any line; this
    // thread may still write to it (the lock is recursive for its owner).
    flockfile(stderr);
    for (int i = 0; i < 16; ++i) {
        std::string r = recordBytes(8, i);
        EXPECT_EQ(0, tejWexReport(6, r.data(), 8)) << i;
    }
    std::string r = recordBytes(8, 99);
    // All sixteen slots are taken and none can come free while the lock is held, so the
    // seventeenth report is refused at once instead of waiting.
    EXPECT_EQ(TEJ_WEX_ERROR_NO_SLOT, tejWexReport(6, r.data(), 8));
    // Must come before the waits below, since the queued lines cannot be finished while this
    // thread holds the stream.
    funlockfile(stderr);
    EXPECT_NE(std::string::npos, err.contents().find("emptyTaskList is Empty"));
    ASSERT_TRUE(err.waitFor([](const std::string& s) { return reportLines(s).size() == 16; }));
    std::vector<ReportLine> lines = reportLines(err.contents());
    for (int i = 0; i < 16; ++i) {
        // Record i was made with seed i, so comparing by position proves that the queue is first
        // in, first out.
        EXPECT_EQ(recordBytes(8, i), lines[static_cast<size_t>(i)].bytes) << "in queue order";
    }
    // Slots are free again.
    EXPECT_EQ(0, tejWexReport(6, r.data(), 8));
    // Seventeen and not eighteen lines: the report refused above was not queued, only this second
    // attempt with the same bytes.
    ASSERT_TRUE(err.waitFor([](const std::string& s) { return reportLines(s).size() == 17; }));
}

// Each pair of thread and index gives its own text, so that a lost or doubled record can be named.
std::string uniqueRecord(int thread, int index) {
    return "thread " + std::to_string(thread) + " record " + std::to_string(index);
}

// Reports from several threads at once: every accepted record is written exactly once,
// whatever order the signals and the output thread's passes fall in.
TEST_F(WexMonitor, ConcurrentReportersLoseNothing) {
    Capture err(STDERR_FILENO);
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                std::string r = uniqueRecord(t, i);
                // Only a lack of slots is tried again. Any other error ends the loop, and the
                // record then shows up as missing in the count at the end.
                while (tejWexReport(5, r.data(), static_cast<uint32_t>(r.size())) == TEJ_WEX_ERROR_NO_SLOT) {
                    host::clock::sleepUs(200);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Waits for at least 600 lines, not exactly 600, so that a record written twice ends the wait
    // and is caught by the exact comparison that follows.
    ASSERT_TRUE(err.waitFor([](const std::string& s) { return reportLines(s).size() >= kThreads * kEach; }));
    std::vector<ReportLine> lines = reportLines(err.contents());
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), lines.size());
    // A multiset keeps duplicates, so a count of 1 rules out both a lost record and a doubled one.
    std::multiset<std::string> written;
    for (const auto& l : lines) written.insert(l.bytes);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(1u, written.count(uniqueRecord(t, i))) << t << " " << i;
        }
    }
}

TEST(WexLifecycle, InitTermAndTheirRefusals) {
    Calls calls;
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, tejWexTerm());
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexOutputReport(5, "x", 1));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, tejWexInit(nullptr, &calls));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, tejWexInit(record, nullptr));
    // A refused start leaves nothing behind that would block the next one.
    ASSERT_EQ(0, tejWexInit(record, &calls));
    EXPECT_EQ(TEJ_WEX_ERROR_ALREADY_INITIALIZED, tejWexInit(record, &calls));
    // tejWexInit has already started the output part, so starting it on its own is refused, just
    // as ending it is after tejWexTerm below.
    EXPECT_EQ(TEJ_WEX_ERROR_ALREADY_INITIALIZED, wexOutputInit());
    EXPECT_EQ(0, tejWexStart());
    EXPECT_EQ(0, tejWexStop());
    EXPECT_EQ(0, tejWexTerm());
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, tejWexTerm());
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexOutputTerm());
    // A complete second round shows that tejWexTerm leaves a state from which the monitor can
    // start again.
    ASSERT_EQ(0, tejWexInit(record, &calls));
    EXPECT_EQ(0, tejWexTerm());
}

// ---- Building blocks ----

// The read step alone: reads gather in the line buffer, each making a copy of all it
// holds the current line, until the buffer is full.
TEST(WexLineReader, ReadToBufferGathersUntilFull) {
    Input input;
    ASSERT_EQ(0, wexRlReadInitialize(500));
    input.type("ab");
    // The result is the number of bytes this one read added, not the length of the line: 2 here
    // and 4 for the next read, while the line grows to 6.
    EXPECT_EQ(2, _readToBuffer());
    const char* first = wexRlCurrentLine();
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("ab", first);
    input.type("cde\n");
    EXPECT_EQ(4, _readToBuffer());
    EXPECT_STREQ("abcde\n", wexRlCurrentLine());
    EXPECT_STREQ("ab", first);  // the line it replaced is still there

    // No memory for the copy: -9, the bytes read stay out of the buffer.
    input.type("f");
    host::fault::arm("malloc", host::fault::kAnyCmd, 1, ENOMEM);
    EXPECT_EQ(TEJ_WEX_ERROR_NO_MEMORY, _readToBuffer());
    // Disarmed before the checks go on, so that later allocations are not affected. The "f" has
    // left the pipe but not entered the buffer, which still holds 6 bytes.
    host::fault::clear();
    EXPECT_STREQ("abcde\n", wexRlCurrentLine());

    // The buffer takes 2047 bytes at most; then -5 without reading.
    input.type(std::string(3000, 'x'));
    // With 6 of 2047 bytes taken, 2041 of the 3000 fit. The other 959 stay in the pipe and are the
    // line that wexRlRead returns below.
    EXPECT_EQ(WEX_RL_READ_MAX - 6, _readToBuffer());
    EXPECT_EQ(size_t(WEX_RL_READ_MAX), std::strlen(wexRlCurrentLine()));
    EXPECT_EQ(TEJ_WEX_ERROR_BUFFER_FULL, _readToBuffer());

    // wexRlRead starts the buffer afresh.
    const char* line = wexRlRead();
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(size_t(3000 - (WEX_RL_READ_MAX - 6)), std::strlen(line));
    input.type("g");
    EXPECT_EQ(1, _readToBuffer());
    EXPECT_STREQ("g", wexRlCurrentLine());
    wexRlReadTerminate();
}

TEST(WexLineReader, ReadToBufferGivesAFailedReadsResult) {
    int saved = dup(STDIN_FILENO);
    // Reading a directory as a file fails on Linux, which makes it an easy way to get a standard
    // input whose reads fail at once.
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    dup2(dir, STDIN_FILENO);
    close(dir);
    ASSERT_EQ(0, wexRlReadInitialize(500));
    EXPECT_EQ(-1, _readToBuffer());
    EXPECT_EQ(nullptr, wexRlCurrentLine());
    wexRlReadTerminate();
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// The number of the handler that ran last. It is set to 0 before each case, so 0 means that none
// ran.
int32_t g_handled = 0;
// The handlers return their own number, never 0, while wexParseCmd is expected to give 0 when one
// ran. This shows that the handler's result is not passed on.
int32_t handlerA() { return g_handled = 1; }
int32_t handlerB() { return g_handled = 2; }
int32_t handlerC() { return g_handled = 3; }
int32_t handlerD() { return g_handled = 4; }

TEST(WexCommandTable, RegistrationLimitsAndPrefixMatching) {
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexParseCmdRegister("a", handlerA));
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexParseCmd("a"));
    ASSERT_EQ(0, wexParseCmdInitialize());
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexParseCmdInitialize());  // already initialised
    // Sixteen characters are one too many; the fifteen of "fifteen-letters" are accepted below.
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexParseCmdRegister("sixteen-letters!", handlerA));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexParseCmdRegister(nullptr, handlerA));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexParseCmdRegister("a", nullptr));
    EXPECT_EQ(0, wexParseCmdRegister("fifteen-letters", handlerA));
    EXPECT_EQ(0, wexParseCmdRegister("go", handlerB));
    EXPECT_EQ(0, wexParseCmdRegister("g", handlerC));
    // The three commands before it fill the table, so a fourth is refused although it is valid in
    // itself. The case "other" below confirms that it was not stored.
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_FOUND, wexParseCmdRegister("other", handlerD));

    struct Case {
        const char* text;
        int32_t result;
        int32_t handler;
    };
    // The command must be a prefix of the text, not the other way round: "fifteen" is shorter than
    // its command and matches nothing, and neither does an empty text.
    const Case cases[] = {
        {"fifteen-letters and more", 0, 1},
        {"go\n", 0, 2},  // registration order: "go" before "g"
        {"gx", 0, 3},
        {"other", TEJ_WEX_ERROR_NOT_FOUND, 0},
        {"", TEJ_WEX_ERROR_NOT_FOUND, 0},
        {"fifteen", TEJ_WEX_ERROR_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_handled = 0;
        EXPECT_EQ(c.result, wexParseCmd(c.text));
        EXPECT_EQ(c.handler, g_handled);
    }
    wexParseCmdTerminate();
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexParseCmd("go"));
}

TEST(WexDebugPrint, LinesAndTheirPrefix) {
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexDbgPrtPrintf(1, "a.c", 1, "x"));
    ASSERT_EQ(0, wexDbgPrtInit());
    EXPECT_EQ(TEJ_WEX_ERROR_ALREADY_INITIALIZED, wexDbgPrtInit());
    struct Case {
        int32_t level;
        const char* source;
        const char* message;
        const char* line;  // null: nothing printed
    };
    // Levels 1 to 3 have a tag, 7 prints without one and 0 prints nothing. The source is cut to
    // what follows its last slash or backslash, except that "/only.c", whose one slash comes
    // first, keeps it.
    const Case cases[] = {
        {1, "/src/shell/libwex_input", "wexInput(ffffffff)", "[ERROR][libwex_input L.42]: wexInput(ffffffff)\n"},
        {2, "libwex_api", "hi", "[INFO][libwex_api L.42]: hi\n"},
        {3, "dir/file.c", "hi", "[DEBUG][file.c L.42]: hi\n"},
        {7, "a/b.c", "no level", "[b.c L.42]: no level\n"},
        {1, "C:\\work\\wex\\out.c", "x", "[ERROR][out.c L.42]: x\n"},
        {1, "/only.c", "x", "[ERROR][/only.c L.42]: x\n"},
        {0, "a.c", "silent", nullptr},
        {1, "a.c", "", nullptr},  // an empty message makes no line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string text;
        int32_t rc;
        {
            Capture err(STDERR_FILENO);
            rc = wexDbgPrtPrintf(c.level, c.source, 42, "%s", c.message);
            text = err.contents();
        }
        if (c.line != nullptr) {
            // The result leaves out the final newline: "[INFO][libwex_api L.42]: hi" gives 27,
            // while 28 bytes are written.
            EXPECT_EQ(static_cast<int32_t>(std::strlen(c.line)) - 1, rc);
            EXPECT_EQ(c.line, text);
        } else {
            // The two silent cases differ in their result: level 0 is a success with 0 characters,
            // an empty message is an error.
            EXPECT_EQ(c.level == 0 ? 0 : TEJ_WEX_ERROR_NO_LINE, rc);
            EXPECT_EQ("", text);
        }
    }
    {
        Capture err(STDERR_FILENO);
        std::string huge(3000, 'y');
        // 2047 characters of the line are kept and the newline is still added, which makes the
        // 2048 bytes below.
        EXPECT_EQ(2047, wexDbgPrtPrintf(1, "a.c", 1, "%s", huge.c_str()));  // cut to the buffer
        EXPECT_EQ(2048u, err.contents().size());
    }
    EXPECT_EQ(0, wexDbgPrtTerm());
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_INITIALIZED, wexDbgPrtTerm());
}

TEST(WexEventFlag, SetWaitClear) {
    WexEventFlag flag;
    ASSERT_EQ(0, wexCreateEventFlag(&flag));
    ASSERT_EQ(0, wexSetEventFlag(&flag, 0x6));
    uint32_t bits = 0;
    ASSERT_EQ(0, wexWaitEventFlag(&flag, &bits));
    EXPECT_EQ(0x6u, bits);
    ASSERT_EQ(0, wexWaitEventFlag(&flag, &bits));  // not cleared by the wait
    EXPECT_EQ(0x6u, bits);
    // The argument names the bits to remove, not those to keep: 0x6 without 0x2 leaves 0x4. One
    // bit has to stay set for the next wait, since no other thread sets any.
    ASSERT_EQ(0, wexClearEventFlag(&flag, 0x2));
    ASSERT_EQ(0, wexWaitEventFlag(&flag, &bits));
    EXPECT_EQ(0x4u, bits);
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexCreateEventFlag(nullptr));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexSetEventFlag(nullptr, 1));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexWaitEventFlag(nullptr, &bits));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexWaitEventFlag(&flag, nullptr));
    // For a null flag this call answers with another error than the rest of the group.
    EXPECT_EQ(TEJ_WEX_ERROR_NOT_FOUND, wexClearEventFlag(nullptr, 1));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexDeleteEventFlag(nullptr));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexCsInit(nullptr));
    EXPECT_EQ(TEJ_WEX_ERROR_INVALID_PARAMETER, wexCsLock(nullptr));
    EXPECT_EQ(0, wexDeleteEventFlag(&flag));
}

struct Item {
    int value;
    WexListNode node;
};

// Walks the ring until it is back at the head and steps from each node to the Item around it by
// subtracting the node's offset. The head lies in no Item and must not be converted.
std::vector<int> values(WexListNode* head) {
    std::vector<int> v;
    for (WexListNode* n = head->next; n != head; n = n->next) {
        v.push_back(reinterpret_cast<Item*>(reinterpret_cast<char*>(n) - offsetof(Item, node))->value);
    }
    return v;
}

TEST(WexList, Operations) {
    WexListNode head;
    wexListInit(&head);
    EXPECT_TRUE(wexListIsEmpty(&head));
    EXPECT_TRUE(wexListIsEmptyCarefully(&head));
    Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
    wexListAddTail(&a.node, &head);
    EXPECT_TRUE(wexListIsSingular(&head));
    wexListAddTail(&b.node, &head);
    // Inserting right after the head puts 3 in front, while adding at the tail had kept 1 and 2 in
    // order.
    wexListAddNext(&c.node, &head);
    EXPECT_EQ((std::vector<int>{3, 1, 2}), values(&head));
    EXPECT_FALSE(wexListIsSingular(&head));
    EXPECT_TRUE(wexListIsLast(&b.node, &head));
    // The first entry goes to the end: 3, 1, 2 becomes 1, 2, 3.
    wexListRotateLeft(&head);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(&head));
    wexListReplace(&b.node, &d.node);
    EXPECT_EQ((std::vector<int>{1, 4, 3}), values(&head));
    // Puts 2 back in the place of 4 and, unlike the plain replace, leaves the node it took out as
    // an empty list of its own.
    wexListReplaceInit(&d.node, &b.node);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(&head));
    EXPECT_TRUE(wexListIsEmpty(&d.node));
    wexListMoveNext(&a.node, &c.node);
    EXPECT_EQ((std::vector<int>{2, 3, 1}), values(&head));
    wexListMovePrev(&a.node, &b.node);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(&head));
    // The removed node's links become null, so it must not be walked or removed again before it
    // has been added anew.
    wexListDelPoison(&b.node);
    EXPECT_EQ(nullptr, b.node.next);
    EXPECT_EQ(nullptr, b.node.prev);
    EXPECT_EQ((std::vector<int>{1, 3}), values(&head));
    wexListDelEntryInit(&a.node);
    EXPECT_TRUE(wexListIsEmpty(&a.node));
    EXPECT_EQ((std::vector<int>{3}), values(&head));
    // Joins its two arguments to each other. With the head as both, the remaining entry 3 falls
    // out of the ring.
    wexListDel(&head, &head);  // drops everything between
    EXPECT_TRUE(wexListIsEmpty(&head));
    wexListRotateLeft(&head);  // nothing to rotate
    EXPECT_TRUE(wexListIsEmpty(&head));
}

}  // namespace
