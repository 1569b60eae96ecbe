/* The plainest mixer that does what a bounce of plain tracks does: reads WAV files of one channel count
 * and rate, each 24-bit PCM (as imported) or 32-bit float (as a saved session keeps its media), with pread
 * a stretch at a time, sums them as float at unity gain and writes the sum as a 24-bit WAV, rounded and
 * clipped. One thread, no dither. It shows how far a bounce is from the cost of moving its bytes and
 * adding them up.
 *
 *     peers_mix OUT.wav IN.wav...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { FRAMES = 16384 };

struct input {
  int fd;
  off_t data;          /* where the samples start */
  uint64_t frames;
  unsigned bytes;      /* per sample: 3 for 24-bit PCM, 4 for 32-bit float */
};

static uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Finds the fmt and data chunks; fails unless the file is 24-bit PCM or 32-bit float of `*channels`
 * channels at `*rate` (set from the first file when zero). */
static int open_input(const char* path, struct input* in, unsigned* channels, uint32_t* rate) {
  unsigned char head[12], chunk[8], fmt[40];
  in->fd = open(path, O_RDONLY);
  if (in->fd < 0 || pread(in->fd, head, 12, 0) != 12 || memcmp(head, "RIFF", 4) || memcmp(head + 8, "WAVE", 4))
    return -1;
  off_t at = 12;
  int have_fmt = 0;
  for (;;) {
    if (pread(in->fd, chunk, 8, at) != 8) return -1;
    uint32_t size = le32(chunk + 4);
    if (!memcmp(chunk, "fmt ", 4)) {
      size_t want = size < 40 ? 16 : 40;
      if (size < 16 || pread(in->fd, fmt, want, at + 8) != (ssize_t)want) return -1;
      unsigned tag = le16(fmt), ch = le16(fmt + 2), bits = le16(fmt + 14);
      uint32_t r = le32(fmt + 4);
      /* An extensible header names the sample format in the first two bytes of its subformat. */
      if (tag == 0xFFFE) {
        if (size < 40) return -1;
        tag = le16(fmt + 24);
      }
      if (tag == 1 && bits == 24) in->bytes = 3;
      else if (tag == 3 && bits == 32) in->bytes = 4;
      else return -1;
      if (*channels == 0) {
        *channels = ch;
        *rate = r;
      }
      if (ch != *channels || r != *rate) return -1;
      have_fmt = 1;
    } else if (!memcmp(chunk, "data", 4)) {
      if (!have_fmt) return -1;
      in->data = at + 8;
      in->frames = size / (in->bytes * *channels);
      return 0;
    }
    at += 8 + size + (size & 1);
  }
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peers_mix OUT.wav IN.wav...\n");
    return 2;
  }
  int n = argc - 2;
  struct input* in = calloc((size_t)n, sizeof *in);
  unsigned channels = 0;
  uint32_t rate = 0;
  uint64_t frames = 0;
  for (int i = 0; i < n; ++i) {
    if (open_input(argv[i + 2], &in[i], &channels, &rate)) {
      fprintf(stderr, "peers_mix: %s: not a 24-bit PCM or float WAV of the first file's format\n", argv[i + 2]);
      return 1;
    }
    if (in[i].frames > frames) frames = in[i].frames;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  unsigned char header[44];
  uint64_t data_bytes = frames * channels * 3;
  memcpy(header, "RIFF", 4);
  put32(header + 4, (uint32_t)(36 + data_bytes));
  memcpy(header + 8, "WAVEfmt ", 8);
  put32(header + 16, 16);
  header[20] = 1, header[21] = 0;
  header[22] = (unsigned char)channels, header[23] = 0;
  put32(header + 24, rate);
  put32(header + 28, rate * channels * 3);
  header[32] = (unsigned char)(channels * 3), header[33] = 0;
  header[34] = 24, header[35] = 0;
  memcpy(header + 36, "data", 4);
  put32(header + 40, (uint32_t)data_bytes);
  if (write(out, header, 44) != 44) return 1;

  size_t samples = (size_t)FRAMES * channels;
  float* sum = malloc(samples * sizeof *sum);
  unsigned char* bytes = malloc(samples * 4);
  for (uint64_t done = 0; done < frames; done += FRAMES) {
    uint64_t count = frames - done < FRAMES ? frames - done : FRAMES;
    size_t m = (size_t)count * channels;
    memset(sum, 0, m * sizeof *sum);
    for (int i = 0; i < n; ++i) {
      if (done >= in[i].frames) continue;
      uint64_t take = in[i].frames - done < count ? in[i].frames - done : count;
      size_t want = (size_t)take * channels * in[i].bytes;
      if (pread(in[i].fd, bytes, want, in[i].data + (off_t)(done * channels * in[i].bytes)) != (ssize_t)want)
        return 1;
      if (in[i].bytes == 4) {
        for (size_t k = 0; k < (size_t)take * channels; ++k) {
          float v;
          memcpy(&v, bytes + 4 * k, 4);
          sum[k] += v;
        }
      } else {
        for (size_t k = 0; k < (size_t)take * channels; ++k) {
          int32_t v = (int32_t)((uint32_t)bytes[3 * k] << 8 | (uint32_t)bytes[3 * k + 1] << 16 |
                                (uint32_t)bytes[3 * k + 2] << 24) >> 8;
          sum[k] += (float)v * (1.0f / 8388608.0f);
        }
      }
    }
    for (size_t k = 0; k < m; ++k) {
      long v = lrintf(sum[k] * 8388608.0f);
      if (v > 8388607) v = 8388607;
      if (v < -8388608) v = -8388608;
      bytes[3 * k] = (unsigned char)v;
      bytes[3 * k + 1] = (unsigned char)(v >> 8);
      bytes[3 * k + 2] = (unsigned char)(v >> 16);
    }
    if (write(out, bytes, m * 3) != (ssize_t)(m * 3)) return 1;
  }
  return close(out) == 0 ? 0 : 1;
}
