// Runs a program as on a file system that refuses the one-step exchange of two paths (as NFS
// does), and optionally kills it at an exact moment: before the N-th rename that names a given
// path or anything under it, by any process under watch.
//
//   refusing_exchange [--stop-at-rename N --under PATH] -- program [args...]
//
// Without a stop it becomes the program. With one it starts the program as its child, watches,
// prints "stopped before <call> <paths>" once it has killed it and exits 0; a program that ends
// first ends it with the program's own status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "watched_calls.h"

namespace watch = wobbin::tools::watched_calls;

namespace {

bool names(const std::string& path, const std::string& under) {
  return path == under || (path.size() > under.size() && path.starts_with(under) && path[under.size()] == '/');
}

int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int main(int argc, char** argv) {
  int stop_at = 0;
  std::string under;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string arg = argv[i];
    if (arg == "--stop-at-rename" && i + 1 < argc) {
      stop_at = std::atoi(argv[++i]);
    } else if (arg == "--under" && i + 1 < argc) {
      under = argv[++i];
    } else {
      std::fprintf(stderr, "refusing_exchange: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (i + 1 >= argc || (stop_at > 0 && under.empty())) {
    std::fprintf(stderr, "usage: refusing_exchange [--stop-at-rename N --under PATH] -- program [args...]\n");
    return 2;
  }
  char** program = argv + i + 1;

  int listener = watch::install(stop_at > 0 ? watch::Watch::renames : watch::Watch::none);
  if (listener < 0) {
    std::perror("refusing_exchange: seccomp");
    return 2;
  }
  if (stop_at == 0) {
    execvp(program[0], program);
    std::perror("refusing_exchange: exec");
    return 127;
  }
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(listener);
    execvp(program[0], program);
    std::perror("refusing_exchange: exec");
    _exit(127);
  }
  int seen = 0;
  for (;;) {
    // This process is under the filter too, so the end of the program is looked for here.
    auto call = watch::next_call(listener, 200);
    if (!call) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return code_of(status);
      continue;
    }
    bool counts = false;
    for (const std::string& path : call->paths) counts = counts || names(path, under);
    if (counts && ++seen == stop_at) {
      kill(child, SIGKILL);
      std::string said = "stopped before " + call->name;
      for (const std::string& path : call->paths) said += " " + path;
      std::printf("%s\n", said.c_str());
      std::fflush(stdout);
      waitpid(child, nullptr, 0);
      return 0;
    }
    watch::let_go(listener, *call);
  }
}
