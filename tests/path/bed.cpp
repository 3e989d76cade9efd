// SPDX-License-Identifier: BSD-2-Clause
#include "tests/path/bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace orvane::path {

using std::chrono::milliseconds;

const char* ServerBinary() {
  return ORVANE_BINARY;
}
const char* ProbeBinary() {
  return ORVANE_PROBE_BINARY;
}
const char* TestbedScript() {
  return ORVANE_TESTBED;
}

namespace {

// Beds of this process not yet removed, for the handler that runs at exit.
std::mutex liveMutex;
std::set<std::string>& LiveBeds() {
  static auto* beds = new std::set<std::string>;  // never destroyed: the exit handler needs it
  return *beds;
}

// Runs `testbed down NAME` and waits for it, output discarded. Plain fork and exec, so that it
// also works from the exit handler.
bool RemoveBed(const std::string& name) {
  std::string script = TestbedScript();
  std::string down = "down";
  std::string bed = name;
  char* argv[] = {script.data(), down.data(), bed.data(), nullptr};
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      (void)dup2(null, 1);
      (void)dup2(null, 2);
    }
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RemoveLiveBedsAtExit() {
  std::set<std::string> beds;
  {
    std::lock_guard lock(liveMutex);
    beds.swap(LiveBeds());
  }
  for (const auto& name : beds) (void)RemoveBed(name);
}

void Register(const std::string& name) {
  static const bool handlerInstalled = [] { return std::atexit(RemoveLiveBedsAtExit) == 0; }();
  (void)handlerInstalled;
  std::lock_guard lock(liveMutex);
  LiveBeds().insert(name);
}

void Unregister(const std::string& name) {
  std::lock_guard lock(liveMutex);
  LiveBeds().erase(name);
}

// Unique to this process and to this bed within it; a few random characters besides, so that
// a bed left by an earlier process with the same PID cannot collide.
std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}() & 0xFFFu;
  char buf[48];
  std::snprintf(buf, sizeof buf, "ov%d-%u-%03x", static_cast<int>(getpid()), ++counter, salt);
  return buf;
}

std::string FormatPercent(double p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

void AddDirection(std::vector<std::string>& args, const std::string& prefix, const Direction& d) {
  if (!d.rate.empty()) args.insert(args.end(), {prefix + "rate", d.rate});
  if (d.queueMs > 0) args.insert(args.end(), {prefix + "queue", std::to_string(d.queueMs)});
  if (d.lossPercent > 0) args.insert(args.end(), {prefix + "loss", FormatPercent(d.lossPercent)});
  if (d.mtu > 0) args.insert(args.end(), {prefix + "mtu", std::to_string(d.mtu)});
  if (d.queueBytes > 0) {
    args.insert(args.end(), {prefix + "queue-bytes", std::to_string(d.queueBytes)});
  }
}

const char* SideName(Side side) {
  switch (side) {
    case Side::kClient:
      return "client";
    case Side::kRouter:
      return "router";
    case Side::kServer:
      break;
  }
  return "server";
}

}  // namespace

std::vector<std::string> UpArguments(const BedOptions& options) {
  std::vector<std::string> args;
  if (options.router) args.emplace_back("--router");
  AddDirection(args, "--up-", options.up);
  AddDirection(args, "--down-", options.down);
  return args;
}

std::string RunResult::Describe() const {
  return Status() + "\n--- stdout:\n" + out + "\n--- stderr:\n" + err;
}

Bed::Bed(const BedOptions& options) : name_(UniqueName()) {
  // The guard first: a test killed while the bed is being made leaves nothing either.
  StartGuard();
  Register(name_);
  std::vector<std::string> args{"up", name_};
  const auto more = UpArguments(options);
  args.insert(args.end(), more.begin(), more.end());
  const RunResult up = RunTestbed(args, 30s);
  if (up.Status() == e2e::ExitedWith(0)) {
    made_ = true;
    return;
  }
  unsupported_ = up.Status() == e2e::ExitedWith(2);
  error_ = unsupported_ ? up.err : "testbed up " + name_ + " failed: " + up.Describe();
  while (!error_.empty() && error_.back() == '\n') error_.pop_back();
  (void)Down();
}

Bed::~Bed() {
  (void)Down();
}

bool Bed::Down() {
  if (!live_) return true;
  live_ = false;
  const bool removed = RemoveBed(name_);
  Unregister(name_);
  StopGuard();
  made_ = false;
  return removed;
}

// The guard is a process of its own, no child of the test (so that a runner that kills the
// test's process tree at a time-out spares it), that waits on a pipe from the test: a byte
// means the bed is gone; the pipe's end without one means the test died, and the guard
// removes the bed.
void Bed::StartGuard() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::string script = TestbedScript();
  std::string down = "down";
  std::string bed = name_;
  char* argv[] = {script.data(), down.data(), bed.data(), nullptr};
  const pid_t middle = fork();
  if (middle < 0) return;
  if (middle == 0) {
    if (fork() != 0) _exit(0);  // the guard is the grandchild, handed to init
    (void)setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)signal(sig, SIG_IGN);
    if (dup2(readEnd.Get(), 0) < 0) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      (void)dup2(null, 1);
      (void)dup2(null, 2);
    }
    (void)close_range(3, ~0U, 0);
    char byte = 0;
    ssize_t n = 0;
    do {
      n = read(0, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)signal(sig, SIG_DFL);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  guard_ = std::move(writeEnd);
}

void Bed::StopGuard() {
  if (!guard_.Valid()) return;
  const char done = 'x';
  (void)!write(guard_.Get(), &done, 1);
  guard_.Reset();
}

std::string Bed::Namespace(Side side) const {
  return name_ + "-" + SideName(side);
}

std::vector<std::string> Bed::ExecPrefix(Side side) const {
  return {TestbedScript(), "exec", name_, SideName(side)};
}

Process Bed::Start(Side side, const std::vector<std::string>& argv) {
  e2e::ServerOptions options;
  options.command = ExecPrefix(side);
  options.command.insert(options.command.end(), argv.begin(), argv.end());
  auto process = std::make_unique<e2e::ServerProcess>(options);
  if (!process->Started()) {
    error_ =
        "could not start " + (argv.empty() ? std::string("?") : argv[0]) + ": " + process->error();
    return nullptr;
  }
  return process;
}

namespace {

RunResult Finish(e2e::ServerProcess& process, Clock::duration limit) {
  const e2e::Deadline deadline = e2e::In(limit);
  (void)process.ReadStdoutUntil([](const std::string&) { return false; }, deadline);
  RunResult result;
  result.status = process.WaitForExit(deadline);
  if (!result.status) (void)process.Signal(SIGKILL);
  process.ReadRemainingOutput(e2e::In(1s));
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

}  // namespace

RunResult Bed::Run(Side side, const std::vector<std::string>& argv, Clock::duration limit) {
  Process process = Start(side, argv);
  if (!process) return RunResult{std::nullopt, "", error_};
  return Finish(*process, limit);
}

RunResult Bed::RunTestbed(const std::vector<std::string>& args, Clock::duration limit) {
  e2e::ServerOptions options;
  options.command = {TestbedScript()};
  options.args = args;
  e2e::ServerProcess process(options);
  if (!process.Started()) return RunResult{std::nullopt, "", process.error()};
  return Finish(process, limit);
}

RunResult Bed::RunProbe(Side side, const std::vector<std::string>& args, Clock::duration limit) {
  std::vector<std::string> argv{ProbeBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(side, argv, limit);
}

Process Bed::StartProbe(Side side, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ProbeBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(side, argv);
}

std::map<std::string, long long> Bed::IpCounters(Side side) const {
  std::map<std::string, long long> counters;
  (void)InNamespace(side, [&] {
    // The thread's own view: /proc/self/net would show the process's namespace.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (names.rfind("Ip: ", 0) != 0) continue;
      std::istringstream n(names.substr(4));
      std::istringstream v(values.substr(4));
      std::string name;
      long long value = 0;
      while (n >> name && v >> value) counters[name] = value;
      return;
    }
  });
  return counters;
}

Process Bed::StartServer(std::uint16_t echo, std::uint16_t chargen, Clock::duration limit) {
  Process server = Start(
      Side::kServer, {ServerBinary(), "-e", std::to_string(echo), "-c", std::to_string(chargen)});
  if (!server) return nullptr;
  const e2e::Deadline deadline = e2e::In(limit);
  for (const std::uint16_t port : {chargen, echo}) {
    bool serving = false;
    while (!serving && Clock::now() < deadline && server->Running()) {
      UniqueFd probe = Socket(Side::kServer, SOCK_STREAM);
      serving = probe.Valid() && ConnectTo(probe.Get(), "127.0.0.1", port, 500ms);
      if (!serving) std::this_thread::sleep_for(10ms);
    }
    if (!serving) {
      server->ReadRemainingOutput(e2e::In(500ms));
      error_ = "orvane did not take connections on port " + std::to_string(port) + "; it " +
               e2e::DescribeWaitStatus(server->WaitForExit(Clock::now())) +
               ", stderr: " + server->Stderr();
      return nullptr;
    }
  }
  return server;
}

bool Bed::InNamespace(Side side, const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + Namespace(side);
  bool entered = false;
  std::thread thread([&] {
    UniqueFd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.Valid() || setns(ns.Get(), CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  thread.join();
  return entered;
}

UniqueFd Bed::Socket(Side side, int type) const {
  UniqueFd s;
  (void)InNamespace(side, [&] { s.Reset(socket(AF_INET, type | SOCK_CLOEXEC, 0)); });
  return s;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> WhyNoBeds() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    Bed bed;
    if (bed.Made() || !bed.Unsupported()) return std::nullopt;
    return bed.error();
  }();
  return why;
}

void PathTest::SetUp() {
  if (auto why = WhyNoBeds()) GTEST_SKIP() << "no test bed: " << *why;
}

std::optional<double> JsonNumber(std::string_view json, std::string_view key) {
  std::string quoted(1, '"');
  quoted.append(key).append("\":");
  const std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string rest(json.substr(at + quoted.size(), 32));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;  // null, or not a number
  return value;
}

bool ConnectTo(int fd, const char* address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const sockaddr_in to = e2e::Ipv4Address(address, port);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
      if (err != 0) errno = err;
    } else {
      errno = ETIMEDOUT;
    }
  }
  const int err = errno;
  (void)fcntl(fd, F_SETFL, flags);
  errno = err;
  return rc == 0;
}

bool BindTo(int fd, const char* address, std::uint16_t port) {
  const sockaddr_in at = e2e::Ipv4Address(address, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

bool SendTo(int fd, const char* address, std::uint16_t port, std::string_view payload) {
  const sockaddr_in to = e2e::Ipv4Address(address, port);
  return sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(payload.size());
}

}  // namespace orvane::path
