#include "common/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/per_thread.h"

namespace fh::common {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, skipping hyphens at the given offsets (which must be hyphens).
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  Uuid::Bytes out{};
  size_t byte = 0;
  for (size_t i = 0; i < s.size();) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(s[i]);
    const int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(out);
}

void fill_random(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  throw std::runtime_error("no random bytes available from the operating system");
}

// Ids are made on every request, so random bytes are drawn from the operating system a block at
// a time (one system call per 256 ids) into a per-thread pool. Bytes are handed out once and
// wiped. A forked child must not hand out its parent's bytes again: the fork generation below
// empties every pool in the child.
std::atomic<uint64_t> fork_generation{0};

struct RandomPool {
  uint8_t bytes[4096];
  size_t next = sizeof bytes;  // all used
  uint64_t generation = 0;
};

void take_random(uint8_t* out, size_t n) {
  static const bool fork_hook = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)fork_hook;
  RandomPool& pool = PerThread<RandomPool>::get();
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    std::memset(pool.bytes, 0, sizeof pool.bytes);
    pool.next = sizeof pool.bytes;
    pool.generation = generation;
  }
  if (n > sizeof pool.bytes) {
    fill_random(out, n);
    return;
  }
  if (sizeof pool.bytes - pool.next < n) {
    fill_random(pool.bytes, sizeof pool.bytes);
    pool.next = 0;
  }
  std::memcpy(out, pool.bytes + pool.next, n);
  std::memset(pool.bytes + pool.next, 0, n);
  pool.next += n;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b{};
  take_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1 (RFC 4122)
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The URN prefix is matched in lower case only, as the common UUID libraries do; braces and
  // the prefix wrap only the hyphenated form.
  constexpr std::string_view URN = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
      return std::nullopt;
    case 45:
      if (text.substr(0, URN.size()) == URN) return parse_digits(text.substr(URN.size()), true);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void Uuid::append_to(std::string& out) const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char text[36];
  size_t at = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = DIGITS[bytes_[i] >> 4];
    text[at++] = DIGITS[bytes_[i] & 0x0F];
  }
  out.append(text, sizeof text);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

size_t UuidHash::operator()(const Uuid& u) const noexcept {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, u.bytes().data(), 8);
  std::memcpy(&lo, u.bytes().data() + 8, 8);
  // Random UUIDs are already well mixed; this keeps structured ones (sequential ids) spread too.
  uint64_t h = hi * 0x9E3779B97F4A7C15ULL ^ lo;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

}  // namespace fh::common
