// Stand-in pipe server, and stand-in queue manager. It serves a message-mode
// named pipe with the client's framing in both directions: multi-packet
// messages are reassembled, every message received is recorded, and a
// message that asks for it gets a reply.
//
//   pipeserver --log DIR [--pipe NAME] [--instances N] [--read-delay MS] [--read-after MS] [--accept-delay MS]
//              [--pipe-after MS] [--stop-after N] [--end-unread-after MS] [--drop-after-packets N]
//              [--close-after-packets N] [--flood] [--first-connection N] [--window [--hang]] [--modes]
//
// --read-delay waits before every read, --read-after only before a
// connection's first (a queue manager that reads its message that long after
// accepting it); --pipe-after makes the first pipe instance that long after
// the start (a queue manager whose pipe comes late); --end-unread-after ends
// the whole server that long after it accepted a client, without reading
// (a queue manager that went away with the message still in its pipe).
//
// Records in DIR: ready (written once the pipe exists; with --pipe-after,
// once the server runs), messages.log (one
// line a message: connection, index, size, MD5), msg-<conn>-<index>.bin (the
// bytes of messages up to 1 MiB), packets.log (one line a packet: connection,
// size, kind), times.log (one line a message: connection, index, when it
// was complete as a precise FILETIME), progress.log (with --window: each "WM_QAV_PROGRESS" as
// "wParam lParam"). Connections are numbered from --first-connection (1), so
// that a server started again on the same folder adds to its records. A
// message "ECHO:<bytes>" is answered with <bytes>, and
// "SEND:<n>" with n bytes where byte i is (i * 7 + 3) mod 256.
//
// --modes lets each connection's first message choose how it is served,
// by a path segment in its bytes, seen without reading them (a soak runs
// downloads with different queue managers at once through one pipe):
// "/qm-late-MS/" reads it MS milliseconds after the connection was made;
// "/qm-close-MS/" closes the connection unread after MS milliseconds, as a
// queue manager that ends before it reads; "/qm-hold-KEY/" leaves it unread
// until a file "hold-KEY.read" (then it is read) or "hold-KEY.drop" (then
// the connection is closed unread) appears in DIR. modes.log gets a line a
// connection that chose: connection, mode, argument, and "read" or
// "dropped" once a held one is.
//
// --window makes it the queue manager: it owns a window of class
// "TfrmQAVQueueManager"; with --hang that window never answers. Started with any other first argument (as the
// queue-add program starts "QAVQueueManager.exe"), it records its start as
// the other stand-ins do and exits.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipes/WriteQueue.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Md5.h"
#include "platform/Text.h"
#include "tools/StandInRecord.h"
#include "tools/harness/Harness.h"

namespace {

using namespace qav;

struct Options {
  std::wstring pipe = L"QAVQueueURLPipeServer";
  std::wstring log;
  DWORD instances = PIPE_UNLIMITED_INSTANCES;
  DWORD readDelayMs = 0;
  DWORD readAfterMs = 0;    // before a connection's first read
  DWORD acceptDelayMs = 0;  // after a client connected, before the next instance is made
  DWORD pipeAfterMs = 0;    // before the first instance is made
  long stopAfter = -1;
  long endUnreadAfterMs = -1;  // then the server ends without having read
  long dropAfterPackets = -1;   // then disconnects the client and closes
  long closeAfterPackets = -1;  // then only closes its handle, as a server that ends does
  bool flood = false;           // writes to the client all the time
  bool window = false;
  bool hang = false;  // the window's thread never dispatches a message
  bool modes = false;  // each connection's first message chooses how it is served
};

constexpr DWORD kPipeBufferBytes = 65536;

Options g_options;
std::mutex g_logLock;
std::atomic<long> g_connections{0};

void Append(const std::wstring& file, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logLock);
  AppendToFile(g_options.log + file, line);
}


// One read or write on the pipe, waited for. The pipe is opened for
// overlapped I/O, so that one thread may read while another writes.
bool Transfer(HANDLE pipe, bool write, void* buffer, DWORD count, DWORD& done) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED o{};
  o.hEvent = event.get();
  done = 0;
  BOOL ok = write ? ::WriteFile(pipe, buffer, count, nullptr, &o) : ::ReadFile(pipe, buffer, count, nullptr, &o);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA) return false;
  return ::GetOverlappedResult(pipe, &o, &done, TRUE);
}

bool WriteMessage(HANDLE pipe, const std::string& bytes) {
  pipes::TWriteQueue queue;  // the client's own framing, packet by packet
  queue.Enqueue(pipes::NewPipeWrite(bytes.data(), static_cast<int32_t>(bytes.size())));
  while (auto packet = queue.Dequeue()) {
    DWORD wrote = 0;
    if (!Transfer(pipe, true, packet->Buffer.get(), static_cast<DWORD>(packet->Count), wrote)) return false;
  }
  return true;
}

// Writes small messages as fast as the pipe takes them, until the client is
// gone: plain writes of one message each, one event for all of them.
void Flood(HANDLE pipe) {
  char message[64];
  std::memset(message, 'F', sizeof message);
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED o{};
    o.hEvent = event.get();
    DWORD wrote = 0;
    if (!::WriteFile(pipe, message, sizeof message, nullptr, &o) &&
        (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(pipe, &o, &wrote, TRUE)))
      return;
  }
}

void Deliver(HANDLE pipe, long connection, long index, const std::string& message) {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  Append(L"times.log", std::to_string(connection) + " " + std::to_string(index) + " " +
                           std::to_string((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
                           "\n");
  // The bytes first, then the line: whoever sees a message's line finds its bytes.
  if (message.size() <= (1u << 20)) {
    std::wstring name = L"msg-" + std::to_wstring(connection) + L"-" + std::to_wstring(index);
    WriteFileBytes(g_options.log + name + L".tmp", message);
    ::MoveFileExW((g_options.log + name + L".tmp").c_str(), (g_options.log + name + L".bin").c_str(),
                  MOVEFILE_REPLACE_EXISTING);
  }
  Append(L"messages.log", std::to_string(connection) + " " + std::to_string(index) + " " +
                              std::to_string(message.size()) + " " + qav::test::Md5Hex(message) + "\n");
  if (message.starts_with("ECHO:")) {
    WriteMessage(pipe, message.substr(5));
  } else if (message.starts_with("SEND:")) {
    WriteMessage(pipe, qav::test::ServerPattern(std::stoul(message.substr(5))));
  }
}

// Reads one whole packet (a pipe message); false when the client is gone.
bool ReadPacket(HANDLE pipe, std::string& packet) {
  packet.clear();
  std::string buffer(kPipeBufferBytes, '\0');
  for (;;) {
    DWORD got = 0;
    BOOL ok = Transfer(pipe, false, buffer.data(), kPipeBufferBytes, got);
    packet.append(buffer.data(), got);
    if (ok) return true;
    if (::GetLastError() != ERROR_MORE_DATA) return false;
  }
}

// How a connection is served where --modes lets its message choose.
struct Mode {
  std::string name;  // "late", "close", "hold", or empty: as usual
  std::string argument;
};

// The first bytes the client wrote, left in the pipe (false when the
// client went before writing any).
bool PeekFirst(HANDLE pipe, std::string& bytes) {
  std::string buffer(kPipeBufferBytes, '\0');
  for (;;) {
    DWORD got = 0, available = 0;
    if (!::PeekNamedPipe(pipe, buffer.data(), kPipeBufferBytes, &got, &available, nullptr)) return false;
    if (got) {
      bytes.assign(buffer.data(), got);
      return true;
    }
    ::Sleep(10);
  }
}

Mode ModeOf(const std::string& bytes) {
  const size_t at = bytes.find("/qm-");
  if (at == std::string::npos) return {};
  const size_t end = bytes.find('/', at + 4);
  if (end == std::string::npos) return {};
  const std::string segment = bytes.substr(at + 4, end - at - 4);
  const size_t dash = segment.find('-');
  if (dash == std::string::npos) return {};
  return {segment.substr(0, dash), segment.substr(dash + 1)};
}

bool FileThere(const std::wstring& name) {
  return ::GetFileAttributesW((g_options.log + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Waits as the connection's mode says before its message is read; false
// where the connection is to be closed unread. `held`: the first packet a
// held connection peeked at, for the read once told (below).
bool AwaitMode(HANDLE pipe, long connection, std::string& held) {
  std::string first;
  if (!PeekFirst(pipe, first)) return true;  // gone: the read finds it so
  const Mode mode = ModeOf(first);
  if (mode.name.empty()) return true;
  const std::string prefix = std::to_string(connection) + " " + mode.name + " " + mode.argument;
  Append(L"modes.log", prefix + "\n");
  if (mode.name == "late" || mode.name == "close") {
    ::Sleep(static_cast<DWORD>(std::stoul(mode.argument)));
    return mode.name == "late";
  }
  if (mode.name != "hold") return true;
  held = first;
  const std::wstring key = L"hold-" + Utf8ToWide(mode.argument);
  for (;;) {
    if (FileThere(key + L".read")) {
      Append(L"modes.log", prefix + " read\n");
      return true;
    }
    if (FileThere(key + L".drop")) {
      Append(L"modes.log", prefix + " dropped\n");
      return false;
    }
    ::Sleep(50);
  }
}

void Serve(HANDLE handle) {
  UniqueHandle owned(handle);
  const HANDLE pipe = owned.get();
  const long connection = ++g_connections;
  // A held message whose writer was killed while it waited: Windows keeps
  // what a client wrote for the server to read after the client's end
  // closed; Wine may drop it where the client process was killed, so the
  // packet peeked at is read in its place.
  std::string held;
  if (g_options.modes && !AwaitMode(pipe, connection, held)) return;  // closed unread, as a server that ends
  std::thread flood;
  if (g_options.flood) flood = std::thread(Flood, pipe);
  ScopeExit stopFlood([&] {
    if (!flood.joinable()) return;
    ::CancelIoEx(pipe, nullptr);
    flood.join();
  });
  if (g_options.endUnreadAfterMs >= 0) {
    ::Sleep(static_cast<DWORD>(g_options.endUnreadAfterMs));
    ::ExitProcess(0);  // the message stays unread in the pipe, which breaks
  }
  if (g_options.readAfterMs) ::Sleep(g_options.readAfterMs);
  long packets = 0, messages = 0;
  bool multi = false;
  std::string packet, message;
  for (;;) {
    if (g_options.stopAfter >= 0 && messages >= g_options.stopAfter) {
      ::Sleep(INFINITE);  // keeps the connection open and reads no more
    }
    if (g_options.readDelayMs) ::Sleep(g_options.readDelayMs);
    if (!ReadPacket(pipe, packet)) {
      if (packets || held.empty()) break;
      packet = held;
    }
    held.clear();
    ++packets;
    uint32_t code = 0;
    bool control = pipes::IsControlPacket(packet.data(), packet.size(), &code);
    Append(L"packets.log", std::to_string(connection) + " " + std::to_string(packet.size()) + " " +
                               (control ? (code == pipes::kStartCode ? "STMB" : code == pipes::kEndCode ? "ETMB" : "CTRL")
                                        : "data") + "\n");
    if (g_options.dropAfterPackets >= 0 && packets >= g_options.dropAfterPackets) break;
    if (g_options.closeAfterPackets >= 0 && packets >= g_options.closeAfterPackets) return;  // only closes
    if (control) {
      if (code == pipes::kStartCode) {
        multi = true;
        message.clear();
      } else if (code == pipes::kEndCode) {
        if (multi) Deliver(pipe, connection, ++messages, message);
        multi = false;
        message.clear();
      } else {
        multi = false;
        message.clear();
      }
    } else if (multi) {
      message += packet;
    } else {
      Deliver(pipe, connection, ++messages, packet);
    }
  }
  ::DisconnectNamedPipe(pipe);
}

void Listen() {
  const std::wstring path = L"\\\\.\\pipe\\" + g_options.pipe;
  bool ready = false;
  if (g_options.pipeAfterMs) {
    WriteFileBytes(g_options.log + L"ready", std::to_string(::GetCurrentProcessId()));
    ready = true;
    ::Sleep(g_options.pipeAfterMs);
  }
  for (;;) {
    UniqueHandle pipe(::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, g_options.instances,
                                         kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
    if (!pipe) {
      ::Sleep(50);  // every instance is taken: wait for one to end
      continue;
    }
    if (!ready) {
      WriteFileBytes(g_options.log + L"ready", std::to_string(::GetCurrentProcessId()));
      ready = true;
    }
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED o{};
    o.hEvent = event.get();
    DWORD ignored = 0;
    const bool connected = ::ConnectNamedPipe(pipe.get(), &o) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
                           (::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(pipe.get(), &o, &ignored, TRUE));
    if (connected) {
      std::thread(Serve, pipe.release()).detach();
      if (g_options.acceptDelayMs) ::Sleep(g_options.acceptDelayMs);
    }
  }
}

UINT g_progressMessage = 0;

LRESULT CALLBACK QueueManagerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == g_progressMessage && msg != 0) {
    Append(L"progress.log", std::to_string(wParam) + " " + std::to_string(lParam) + "\n");
    return 0;
  }
  if (msg == WM_DESTROY) ::PostQuitMessage(0);
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  UniqueLocalMemory argvOwner(argv);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  argvOwner.reset();
  if (args.empty() || !args[0].starts_with(L"--")) {
    qav::test::RecordStandInStart();
    return 0;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    std::wstring next = i + 1 < args.size() ? args[i + 1] : L"";
    if (a == L"--pipe") g_options.pipe = next, ++i;
    else if (a == L"--log") g_options.log = next, ++i;
    else if (a == L"--instances") g_options.instances = std::stoul(next), ++i;
    else if (a == L"--read-delay") g_options.readDelayMs = std::stoul(next), ++i;
    else if (a == L"--read-after") g_options.readAfterMs = std::stoul(next), ++i;
    else if (a == L"--accept-delay") g_options.acceptDelayMs = std::stoul(next), ++i;
    else if (a == L"--pipe-after") g_options.pipeAfterMs = std::stoul(next), ++i;
    else if (a == L"--end-unread-after") g_options.endUnreadAfterMs = std::stol(next), ++i;
    else if (a == L"--stop-after") g_options.stopAfter = std::stol(next), ++i;
    else if (a == L"--drop-after-packets") g_options.dropAfterPackets = std::stol(next), ++i;
    else if (a == L"--close-after-packets") g_options.closeAfterPackets = std::stol(next), ++i;
    else if (a == L"--flood") g_options.flood = true;
    else if (a == L"--first-connection") g_connections = std::stol(next) - 1, ++i;
    else if (a == L"--window") g_options.window = true;
    else if (a == L"--hang") g_options.hang = true;
    else if (a == L"--modes") g_options.modes = true;
  }
  if (g_options.log.empty()) return 2;
  if (g_options.log.back() != L'\\') g_options.log += L'\\';
  ForceDirectories(g_options.log);
  if (g_options.window) {
    g_progressMessage = ::RegisterWindowMessageW(L"WM_QAV_PROGRESS");
    WNDCLASSW wc{};
    wc.lpfnWndProc = QueueManagerProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"TfrmQAVQueueManager";
    ::RegisterClassW(&wc);
    ::CreateWindowExW(0, L"TfrmQAVQueueManager", L"Queue manager (stand-in)", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                      nullptr, nullptr, instance, nullptr);
    std::thread(Listen).detach();
    if (g_options.hang) ::Sleep(INFINITE);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    return 0;
  }
  Listen();
  return 0;
}
