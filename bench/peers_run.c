/* Runs one command and prints "wall cpu peak_kib status" for it alone. The command's own peak resident
 * memory is what is measured: a child forked from a large parent (python, bash) counts the parent's pages
 * as its peak until it execs, which put a floor of some 10 MiB under every small tool. This runner is
 * small, and runs a command of plain words without any shell; only a command with shell syntax goes
 * through /bin/sh. */
#define _GNU_SOURCE
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wordexp.h>

/* True for a shell variable assignment: a name of letters, digits and underscores, not starting with a
 * digit, then '='. */
static int is_assignment(const char* word) {
  const char* p = word;
  if (*p != '_' && !isalpha((unsigned char)*p)) return 0;
  while (*p == '_' || isalnum((unsigned char)*p)) ++p;
  return *p == '=';
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: peers_run COMMAND\n");
    return 2;
  }
  wordexp_t words;
  int plain = wordexp(argv[1], &words, WRDE_NOCMD | WRDE_UNDEF) == 0 && words.we_wordc > 0;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (plain) {
      /* Leading NAME=value words set the command's environment, as they would in a shell. */
      size_t first = 0;
      while (first + 1 < words.we_wordc && is_assignment(words.we_wordv[first])) {
        char* eq = strchr(words.we_wordv[first], '=');
        *eq = '\0';
        setenv(words.we_wordv[first], eq + 1, 1);
        ++first;
      }
      execvp(words.we_wordv[first], words.we_wordv + first);
    } else {
      execl("/bin/sh", "sh", "-c", argv[1], (char*)0);
    }
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 3;
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) * 1e-9;
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
               (double)ru.ru_stime.tv_usec * 1e-6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%.4f %.4f %ld %d\n", wall, cpu, ru.ru_maxrss, code);
  return 0;
}
