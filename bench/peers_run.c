/* Runs one command and prints "wall cpu peak_kib status" for it alone. The command's own peak resident
 * memory is what is measured: a child forked from a large parent (python, bash) counts the parent's pages
 * as its peak until it execs, which put a floor of some 10 MiB under every small tool. This runner is
 * small, and runs a command of plain words without any shell; only a command with shell syntax goes
 * through /bin/sh. With PEERS_WARM_MIB set, that many MiB of memory are used and given back first (see
 * warm_memory). */
#define _GNU_SOURCE
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

/* Writes to `mib` MiB of fresh memory and gives it back, before the command starts. A virtual machine whose
 * host takes back the memory its guest leaves free (free page reporting) has to give it again, zeroed,
 * when a program next asks for that much: a fault on such memory costs many times one on memory the guest
 * freed a moment ago. Without this, how much of a command's fresh memory is of the costly kind depends on
 * how much the run before it used, not on the command; with it, the command's memory up to `mib` MiB is
 * the cheap kind whichever run came before. Huge pages, so that it takes little time of its own. */
static void warm_memory(size_t mib) {
  size_t bytes = mib << 20;
  char* p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  munmap(p, bytes);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: peers_run COMMAND\n");
    return 2;
  }
  const char* warm = getenv("PEERS_WARM_MIB");
  if (warm != NULL && atol(warm) > 0) warm_memory((size_t)atol(warm));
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
