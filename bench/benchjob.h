// Shared by the benchmarks that time whole conversion jobs: a host that shows
// nothing, and a child process per run so that each peak memory is its own.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "convjob.h"

class TQuietHost : public TConvertHost {
public:
  explicit TQuietHost(std::string output, int cancelAt = 0) : output_(std::move(output)), cancelAt_(cancelAt) {}
  bool ChooseOutputFile(const std::string&, std::string& fileName) override {
    fileName = output_;
    return true;
  }
  void ShowMessage(const TJobMessage& m) override {
    if (m.Kind == jmFailed && cancelAt_ == 0) std::fprintf(stderr, "conversion failed: %s\n", m.Detail.c_str());
  }
  void BeginProgress(int, const std::string&) override {}
  void StepProgress(int done, int, const TImageEntry&) override { done_ = done; }
  void EndProgress() override {}
  // Cancels the way the window does when it is closed: by throwing here.
  void ProcessEvents() override {
    if (cancelAt_ > 0 && done_ == cancelAt_) {
      cancelledAt = std::chrono::steady_clock::now();
      throw std::runtime_error("cancelled");
    }
  }
  std::chrono::steady_clock::time_point cancelledAt;

private:
  std::string output_;
  int cancelAt_ = 0;
  int done_ = 0;
};

struct TRun {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system: less disturbed by other load than the wall time
  double peakMiB = 0;
};

// Runs body in a child process; its wall time and peak resident memory.
template <typename F>
TRun InChild(F body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  TRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = double(ru.ru_maxrss) / 1024.0;
  r.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}
