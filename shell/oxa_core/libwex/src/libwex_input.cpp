// The monitor's input side: the line reader, the command table and the input thread.
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "host/fault.h"
#include "platform/thread.h"
#include "wex/wex_base.h"
#include "wex/wex_input.h"

namespace {

constexpr const char* kSource = "libwex_input";
#define WEX_INPUT_ERROR(...) wexDbgPrtPrintf(WEX_DBG_ERROR, kSource, __LINE__, __VA_ARGS__)

// ---- Line reader ----

struct LineReader {
    bool initialized = false;
    // Heap copy owned by the reader; callers only borrow it.
    char* lastLine = nullptr;
    char* replacedLine = nullptr;  // the line _readToBuffer replaced, freed one call later
    // One byte more than a read may fill.
    char buffer[WEX_RL_READ_MAX + 1];
    size_t held = 0;  // bytes of buffer that _readToBuffer has gathered
    int fd = -1;
    // The wait split for select: 500 ms is stored as 0 seconds and 500000 microseconds.
    uint32_t waitSeconds = 0;
    uint32_t waitMicroseconds = 0;
};
LineReader g_reader;

// Waits out the reader's wait time on the host clock; used when standard input is at
// its end or unusable, so that the input thread does not spin.
void idleForWaitTime() {
    host::clock::sleepUs(static_cast<uint64_t>(g_reader.waitSeconds) * 1000000u + g_reader.waitMicroseconds);
}

// Ends the life of every pointer handed out by wexRlRead or wexRlCurrentLine. Nulling the fields
// makes a repeated call harmless.
void freeLines() {
    std::free(g_reader.lastLine);
    std::free(g_reader.replacedLine);
    g_reader.lastLine = nullptr;
    g_reader.replacedLine = nullptr;
}

// ---- Command table ----

struct CmdEntry {
    // Zero means free, which is why clearing the array with memset empties the table.
    int32_t inUse;
    char name[WEX_CMD_NAME_MAX + 1];
    int32_t nameLength;
    WexCmdHandler handler;
    WexListNode node;
};

// The entries are fixed storage and the list links those in use in the order of registration,
// which is also the order in which wexParseCmd tries them.
struct CmdTable {
    bool initialized = false;
    WexListNode head;
    CmdEntry entries[WEX_CMD_ENTRIES];
};
CmdTable g_cmds;

// Steps back from the embedded node to its record. The list head lies in no CmdEntry, so loops
// must stop before passing it here.
CmdEntry* entryOf(WexListNode* node) {
    return reinterpret_cast<CmdEntry*>(reinterpret_cast<char*>(node) - offsetof(CmdEntry, node));
}

// ---- Input side ----

struct InputSide {
    bool initialized = false;
    TejPthread thread{};
    // Written by the terminating thread while the input thread polls it, hence atomic.
    std::atomic<int32_t> stop{0};
    // Borrowed from the line reader; it stays valid because the next read happens only after
    // position has reached length.
    const char* line = nullptr;
    size_t length = 0;
    size_t position = 0;
    // The extra byte keeps a full chunk of 32 characters NUL-terminated for wexParseCmd.
    char chunk[WEX_INPUT_CHUNK + 1];
    TejWexCmdCallback callback = nullptr;
    void* user = nullptr;
};
InputSide g_input;

// Indexed by TejWexCmdType, so the names must keep the order and number of the enum values.
const char* const kCmdTypeNames[] = {"GET_OXA_CORE_STATE", "HDD_STATE", "ZOVI_DL_TASK_LIST",
                                     "ZOVI_UL_TASK_LIST"};

// "start" and "update": ask the callback for every state, in type order.
int32_t reportAllStates() {
    if (g_input.callback == nullptr) return 0;
    int32_t rc = 0;
    for (int type = TEJ_WEX_CMD_GET_OXA_CORE_STATE; type <= TEJ_WEX_CMD_ZOVI_UL_TASK_LIST; ++type) {
        // A negative result does not stop the loop: the remaining types are still asked, and the
        // value returned is that of the last type alone.
        rc = g_input.callback(static_cast<TejWexCmdType>(type), 0, g_input.user);
        if (rc < 0) {
            WEX_INPUT_ERROR("oxaCoreCallback(%08x) type[%s]\n", static_cast<uint32_t>(rc), kCmdTypeNames[type]);
        }
    }
    return rc;
}

int32_t _cmdStart() { return reportAllStates(); }
// Registered all the same, so that typing "stop" counts as a known command and is not logged as an
// error.
int32_t _cmdStop() { return 0; }
int32_t _cmdUpdate() { return reportAllStates(); }

// Echoes a chunk on standard output: printable characters as they are, others as <XX>,
// a line feed followed by a carriage return and line feed.
void echo(const char* chunk, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // isprint is undefined for negative values, which a plain char can hold for bytes above
        // 0x7F.
        unsigned char c = static_cast<unsigned char>(chunk[i]);
        if (std::isprint(c)) {
            std::fputc(c, stdout);
        } else {
            std::fprintf(stdout, "<%02X>", c);
            // "ab" and a line feed thus appear as "ab<0A>" followed by a real line break.
            if (c == '\n') std::fputs("\r\n", stdout);
        }
    }
    std::fflush(stdout);
}

// Each pass handles one chunk and then looks at the stop flag again. Handlers, and through them
// the callback, run on this thread, so a slow callback delays both further input and wexInputTerm.
void* _inputThread(void*) {
    while (g_input.stop.load() != 1) {
        std::memset(g_input.chunk, 0, sizeof(g_input.chunk));
        if (g_input.position >= g_input.length) {
            const char* line = wexRlRead();
            // No input within the wait time; going round again is how a stop request is noticed
            // while nobody types.
            if (line == nullptr) continue;
            g_input.line = line;
            // A NUL byte in the input ends the text early; if it comes first the length is 0 and
            // the pass ends below.
            g_input.length = std::strlen(line);
            g_input.position = 0;
        }
        size_t n = g_input.length - g_input.position;
        // A text of 70 characters is handled as chunks of 32, 32 and 6. Only the start of a chunk
        // is compared with the command names.
        if (n > WEX_INPUT_CHUNK) n = WEX_INPUT_CHUNK;
        if (n == 0) continue;
        std::memcpy(g_input.chunk, g_input.line + g_input.position, n);
        g_input.position += n;
        echo(g_input.chunk, n);
        int32_t rc = wexParseCmd(g_input.chunk);
        if (rc < 0) {
            WEX_INPUT_ERROR("wexInput(%08x)\n", static_cast<uint32_t>(rc));
        }
    }
    return nullptr;
}

// For use only while no input thread runs. Resetting stop matters, or the next thread would leave
// its loop at once.
void clearInput() {
    g_input.initialized = false;
    g_input.thread = TejPthread{};
    g_input.stop.store(0);
    g_input.line = nullptr;
    g_input.length = 0;
    g_input.position = 0;
    std::memset(g_input.chunk, 0, sizeof(g_input.chunk));
    g_input.callback = nullptr;
    g_input.user = nullptr;
}

}  // namespace

// ---- Line reader ----

int32_t wexRlReadInitialize(uint32_t waitMs) {
    freeLines();
    std::memset(g_reader.buffer, 0, sizeof(g_reader.buffer));
    g_reader.held = 0;
    g_reader.fd = STDIN_FILENO;
    g_reader.waitSeconds = waitMs / 1000;
    g_reader.waitMicroseconds = waitMs % 1000 * 1000;
    g_reader.initialized = true;
    return 0;
}

void wexRlReadTerminate() {
    g_reader.initialized = false;
    freeLines();
}

const char* wexRlRead() {
    if (!g_reader.initialized) return nullptr;
    // The line returned last time is freed here even if no new input arrives, so the caller must
    // have finished with it.
    freeLines();
    g_reader.held = 0;

    // The wait is a time of the host clock (tests and time scaling shorten it).
    uint64_t waitUs = host::clock::realSliceUs(static_cast<uint64_t>(g_reader.waitSeconds) * 1000000u +
                                               g_reader.waitMicroseconds);
    struct timeval timeout;
    timeout.tv_sec = static_cast<time_t>(waitUs / 1000000u);
    timeout.tv_usec = static_cast<suseconds_t>(waitUs % 1000000u);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_reader.fd, &readable);
    int ready = select(g_reader.fd + 1, &readable, nullptr, nullptr, &timeout);
    // select has already spent the wait time, so no further idling is needed.
    if (ready == 0) return nullptr;
    if (ready < 0) {
        if (errno != EINTR) idleForWaitTime();
        return nullptr;
    }
    // Takes whatever is there, which need not be exactly one line: input from a pipe can hold
    // several lines or part of one.
    ssize_t got = read(g_reader.fd, g_reader.buffer, WEX_RL_READ_MAX);
    if (got <= 0) {
        // End of input (or a failed read) is readable at once; wait before trying again.
        if (got == 0 || errno != EINTR) idleForWaitTime();
        return nullptr;
    }
    char* line = static_cast<char*>(std::malloc(static_cast<size_t>(got) + 1));
    if (line == nullptr) return nullptr;
    std::memcpy(line, g_reader.buffer, static_cast<size_t>(got));
    line[got] = '\0';
    // The reader keeps ownership and frees the copy on the next call.
    g_reader.lastLine = line;
    return line;
}

int32_t _readToBuffer() {
    if (g_reader.held >= WEX_RL_READ_MAX) return TEJ_WEX_ERROR_BUFFER_FULL;
    // With 2000 bytes held at most 47 more are read, so held cannot pass 2047.
    ssize_t got = read(g_reader.fd, g_reader.buffer + g_reader.held, WEX_RL_READ_MAX - g_reader.held);
    if (got < 0) return static_cast<int32_t>(got);
    size_t total = g_reader.held + static_cast<size_t>(got);
    char* line = host::fault::check("malloc") == 0 ? static_cast<char*>(std::malloc(total + 1)) : nullptr;
    if (line == nullptr) return TEJ_WEX_ERROR_NO_MEMORY;
    // Copies everything gathered since held was last reset, not just the new bytes. At the end of
    // input got is 0 and a fresh copy of the same bytes becomes the current line.
    std::memcpy(line, g_reader.buffer, total);
    line[total] = '\0';
    g_reader.held = total;
    // The line handed out before stays valid until the next call.
    std::free(g_reader.replacedLine);
    // The older of the two lines has just been freed; the current one now takes its place for one
    // more call.
    g_reader.replacedLine = g_reader.lastLine;
    g_reader.lastLine = line;
    return static_cast<int32_t>(got);
}

const char* wexRlCurrentLine() { return g_reader.lastLine; }

// ---- Command table ----

int32_t wexParseCmdInitialize() {
    if (g_cmds.initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    std::memset(g_cmds.entries, 0, sizeof(g_cmds.entries));
    wexListInit(&g_cmds.head);
    g_cmds.initialized = true;
    return 0;
}

void wexParseCmdTerminate() {
    g_cmds.initialized = false;
    std::memset(g_cmds.entries, 0, sizeof(g_cmds.entries));
    // The head must be reset along with the entries, or it would still lead to cleared nodes.
    wexListInit(&g_cmds.head);
}

int32_t wexParseCmdRegister(const char* name, WexCmdHandler handler) {
    if (!g_cmds.initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    if (name == nullptr || handler == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    // Looks at 16 characters at most: a result of 16 means the name has no room for its NUL in the
    // entry.
    size_t length = strnlen(name, WEX_CMD_NAME_MAX + 1);
    if (length > WEX_CMD_NAME_MAX) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    // wexInputInit fills all three entries, so a further command needs a larger WEX_CMD_ENTRIES.
    for (CmdEntry& e : g_cmds.entries) {
        if (e.inUse) continue;
        e.inUse = 1;
        std::memcpy(e.name, name, length);
        e.name[length] = '\0';
        e.nameLength = static_cast<int32_t>(length);
        e.handler = handler;
        wexListAddTail(&e.node, &g_cmds.head);
        return 0;
    }
    return TEJ_WEX_ERROR_NOT_FOUND;
}

int32_t wexParseCmd(const char* text) {
    if (!g_cmds.initialized) return TEJ_WEX_ERROR_NOT_INITIALIZED;
    if (text == nullptr) return TEJ_WEX_ERROR_INVALID_PARAMETER;
    for (WexListNode* n = g_cmds.head.next; n != &g_cmds.head; n = n->next) {
        CmdEntry* e = entryOf(n);
        // Only the name's own length is compared, so "start" followed by a line feed matches, and
        // so does "started"; "star" or a leading space does not. Upper and lower case differ.
        if (e->inUse && std::strncmp(e->name, text, static_cast<size_t>(e->nameLength)) == 0) {
            // The handler's result is dropped: 0 means that a command was found, not that it
            // succeeded.
            e->handler();
            return 0;
        }
    }
    return TEJ_WEX_ERROR_NOT_FOUND;
}

// ---- Input side ----

int32_t wexInputInit(TejWexCmdCallback callback, void* user) {
    if (g_input.initialized) {
        WEX_INPUT_ERROR("wexInput is already initialized\n");
        return TEJ_WEX_ERROR_ALREADY_INITIALIZED;
    }
    clearInput();
    // This wait also bounds how long an idle input thread takes to notice a stop request.
    int32_t rc = wexRlReadInitialize(500);
    if (rc != 0) {
        WEX_INPUT_ERROR("wexRlReadInitialize(0x%08x)\n", static_cast<uint32_t>(rc));
        return rc;
    }
    rc = wexParseCmdInitialize();
    if (rc != 0) {
        WEX_INPUT_ERROR("wexParseCmdInitialize(0x%08x)\n", static_cast<uint32_t>(rc));
        wexRlReadTerminate();
        return rc;
    }
    const struct {
        const char* name;
        WexCmdHandler handler;
    } commands[] = {{"start", _cmdStart}, {"stop", _cmdStop}, {"update", _cmdUpdate}};
    for (const auto& c : commands) {
        rc = wexParseCmdRegister(c.name, c.handler);
        if (rc != 0) {
            WEX_INPUT_ERROR("wexParseCmdRegister(0x%08x)\n", static_cast<uint32_t>(rc));
            wexParseCmdTerminate();
            wexRlReadTerminate();
            return rc;
        }
    }
    // Set before the thread is created, because it may run a command straight away.
    g_input.callback = callback;
    g_input.user = user;
    g_input.initialized = true;
    rc = tejPthreadCreate(&g_input.thread, nullptr, _inputThread, nullptr, nullptr);
    if (rc != 0) {
        WEX_INPUT_ERROR("pthread_create() failed (0x%08x)\n", static_cast<uint32_t>(rc));
        wexParseCmdTerminate();
        wexRlReadTerminate();
        clearInput();
        return TEJ_WEX_ERROR_THREAD_CREATE;
    }
    return 0;
}

// Must not be called from the callback, which runs on the input thread: the thread would be
// joining itself.
void wexInputTerm() {
    if (!g_input.initialized) {
        WEX_INPUT_ERROR("wexInput has not been initialized yet\n");
        return;
    }
    g_input.stop.store(1);
    // The thread uses the current line and the command table, so both are freed only after it has
    // ended.
    tejPthreadJoin(g_input.thread, nullptr);
    wexRlReadTerminate();
    wexParseCmdTerminate();
    clearInput();
}
