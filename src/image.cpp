// image.cpp: reading "input", trimming it, splitting it at commas and
// converting each field into a word of the image.

#include "image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>

namespace {

constexpr Word wordMax = std::numeric_limits<Word>::max();
constexpr Word wordMin = std::numeric_limits<Word>::min();

std::size_t pageRound(std::size_t bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// ---- Unicode white space, as UTF-8 -------------------------------------
// Every white-space character is at most U+3000, so its encoding is one to
// three bytes. A lead byte never doubles as a continuation byte, so matching
// an exact encoding at either end of the text is the same as decoding the
// character there: anything else, an invalid byte included, is not space.

bool isSpace1(unsigned char a) { return (a >= 0x09 && a <= 0x0D) || a == 0x20; }

bool isSpace2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

bool isSpace3(unsigned char a, unsigned char b, unsigned char c) {
    switch (a) {
    case 0xE1:  // U+1680
        return b == 0x9A && c == 0x80;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F; U+205F
        return (b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
               (b == 0x81 && c == 0x9F);
    case 0xE3:  // U+3000
        return b == 0x80 && c == 0x80;
    default:
        return false;
    }
}

// The length of the white-space character that begins at p, or 0.
std::size_t spaceAtFront(const unsigned char* p, std::size_t n) {
    if (n >= 1 && isSpace1(p[0])) return 1;
    if (n >= 2 && isSpace2(p[0], p[1])) return 2;
    if (n >= 3 && isSpace3(p[0], p[1], p[2])) return 3;
    return 0;
}

// The length of the white-space character that ends at p + n, or 0.
std::size_t spaceAtBack(const unsigned char* p, std::size_t n) {
    if (n >= 1 && isSpace1(p[n - 1])) return 1;
    if (n >= 2 && isSpace2(p[n - 2], p[n - 1])) return 2;
    if (n >= 3 && isSpace3(p[n - 3], p[n - 2], p[n - 1])) return 3;
    return 0;
}

// ---- Reading the file ---------------------------------------------------

[[noreturn]] void readFailed(int err, std::size_t got) {
    std::string what = "cannot read input";
    if (got > 0) what += " (after " + std::to_string(got) + " bytes)";
    throw std::system_error(err, std::generic_category(), what);
}

struct Text {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
};

Text readInput() {
    const int fd = open("input", O_RDONLY | O_CLOEXEC);
    if (fd < 0) readFailed(errno, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    struct stat st {};
    std::size_t capacity = 1 << 16;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = std::size_t(st.st_size) + 1;  // + 1 to see the end at once

    Text text{std::unique_ptr<char[]>(new char[capacity]), 0};
    for (;;) {
        if (text.size == capacity) {  // the file grew, or is not a regular file
            capacity *= 2;
            std::unique_ptr<char[]> bigger(new char[capacity]);
            std::memcpy(bigger.get(), text.bytes.get(), text.size);
            text.bytes = std::move(bigger);
        }
        const ssize_t got = read(fd, text.bytes.get() + text.size, capacity - text.size);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            readFailed(errno, text.size);
        }
        text.size += std::size_t(got);
    }
}

}  // namespace

// ---- The image ----------------------------------------------------------

Image::Image(std::size_t n) : size_(n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(Word) / 2) throw std::bad_alloc();
    bytes_ = pageRound(paddedSize() * sizeof(Word));
    void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<Word*>(at);
}

Image::Image(std::span<const Word> words) : Image(words.empty() ? 1 : words.size()) {
    if (!words.empty()) std::memcpy(words_, words.data(), words.size() * sizeof(Word));
    mprotect(words_, bytes_, PROT_READ);
}

Image::Image(Image&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Image::~Image() {
    if (words_) munmap(words_, bytes_);
}

std::string_view trim(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (std::size_t n = spaceAtFront(p + begin, end - begin)) begin += n;
    while (std::size_t n = spaceAtBack(p + begin, end - begin)) end -= n;
    return text.substr(begin, end - begin);
}

Word parseWord(std::string_view field) {
    std::size_t i = 0;
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        i = 1;
    }
    if (i == field.size()) return 0;
    std::uint64_t magnitude = 0;
    for (; i < field.size(); ++i) {
        const unsigned digit = unsigned(static_cast<unsigned char>(field[i])) - '0';
        if (digit > 9) return 0;
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude))
            return negative ? wordMin : wordMax;  // beyond 2^64 - 1: clamp at once
    }
    if (!negative) return magnitude <= std::uint64_t(wordMax) ? Word(magnitude) : wordMax;
    return magnitude <= std::uint64_t(wordMax) + 1 ? Word(0 - magnitude) : wordMin;
}

Image buildImage(std::string_view text) {
    const std::string_view body = trim(text);
    std::size_t fields = 1;
    for (char c : body) fields += c == ',';

    Image image(fields);
    const char* p = body.data();
    const char* const end = p + body.size();
    for (std::size_t k = 0; k + 1 < fields; ++k) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)));
        image.words_[k] = parseWord(std::string_view(p, std::size_t(comma - p)));
        p = comma + 1;
    }
    image.words_[fields - 1] = parseWord(std::string_view(p, std::size_t(end - p)));
    mprotect(image.words_, image.bytes_, PROT_READ);  // nobody writes it from now on
    return image;
}

Image loadImage() {
    const Text text = readInput();
    return buildImage(std::string_view(text.bytes.get(), text.size));
}
