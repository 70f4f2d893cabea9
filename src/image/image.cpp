// image.cpp: reading "input", trimming it, splitting it at commas and
// converting each field into a word of the image.

#include "image/image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "tuning.hpp"

namespace {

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

std::string_view trimFront(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    while (std::size_t n = spaceAtFront(p + begin, text.size() - begin)) begin += n;
    return text.substr(begin);
}

std::string_view trimBack(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t end = text.size();
    while (std::size_t n = spaceAtBack(p, end)) end -= n;
    return text.substr(0, end);
}

// ---- Reading the file ---------------------------------------------------

[[noreturn]] void readFailed(const char* path, int err, std::size_t got) {
    std::string what = std::string("cannot read ") + path;
    if (got > 0) what += " (after " + std::to_string(got) + " bytes)";
    throw std::system_error(err, std::generic_category(), what);
}

// The fields of `piece` that end inside it, converted one after another. The
// common field, an optional sign and one to nineteen digits, is converted on
// the spot; any other is found whole and left to parseWord. Returns where
// the last field, which the piece cuts off, begins.
template <class Push>
const char* scanFields(const char* p, const char* const end, Push push) {
    for (;;) {
        const char* const start = p;
        bool negative = false;
        if (p < end && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            ++p;
        }
        const char* const digits = p;
        std::uint64_t magnitude = 0;
        while (p < end && p - digits < 19) {
            const unsigned digit = unsigned(static_cast<unsigned char>(*p)) - '0';
            if (digit > 9) break;
            magnitude = magnitude * 10 + digit;
            ++p;
        }
        if (p == end) return start;
        if (p > digits && *p == ',') {
            if (negative)
                push(magnitude <= std::uint64_t(wordMax) + 1 ? Word(0 - magnitude) : wordMin);
            else
                push(magnitude <= std::uint64_t(wordMax) ? Word(magnitude) : wordMax);
        } else {
            const void* comma = std::memchr(p, ',', std::size_t(end - p));
            if (!comma) return start;
            p = static_cast<const char*>(comma);
            push(parseWord(std::string_view(start, std::size_t(p - start))));
        }
        ++p;  // the comma
    }
}

}  // namespace

// ---- Building -----------------------------------------------------------

ImageBuilder::ImageBuilder() { grow(); }

ImageBuilder::~ImageBuilder() {
    if (words_) munmap(words_, capacity_ * sizeof(Word));
}

// Doubles the words' room; the system moves the pages, nothing is copied. A
// large image asks for huge pages: filling it then takes far fewer page
// faults, and machines reading it far fewer address translations.
void ImageBuilder::grow() {
    const std::size_t bytes = capacity_ ? 2 * capacity_ * sizeof(Word) : pageRound(std::size_t(64) << 10);
    void* at = words_ ? mremap(words_, capacity_ * sizeof(Word), bytes, MREMAP_MAYMOVE)
                      : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<Word*>(at);
    if (bytes >= (std::size_t(2) << 20)) madvise(words_, bytes, MADV_HUGEPAGE);
    capacity_ = bytes / sizeof(Word);
}

void ImageBuilder::add(std::string_view piece) {
    // The first field is kept whole until it is complete, so that the white
    // space in front of it can be trimmed, however the pieces cut it.
    if (first_ || !pending_.empty()) {
        const std::size_t comma = piece.find(',');
        pending_.append(piece.substr(0, comma));
        if (comma == std::string_view::npos) return;
        push(parseWord(first_ ? trimFront(pending_) : pending_));
        first_ = false;
        pending_.clear();
        piece.remove_prefix(comma + 1);
    }
    scan(piece);
}

void ImageBuilder::scan(std::string_view piece) {
    const char* const end = piece.data() + piece.size();
    const char* rest = scanFields(piece.data(), end, [this](Word w) { push(w); });
    pending_.assign(rest, std::size_t(end - rest));
}

Image ImageBuilder::finish() {
    // The last field ends the text: its trailing white space is trimmed (and
    // its leading white space too, when it is also the first).
    push(parseWord(first_ ? trim(pending_) : trimBack(pending_)));
    pending_.clear();
    while ((count_ + Image::pageWords - 1) / Image::pageWords * Image::pageWords > capacity_) grow();

    Image image;
    image.size_ = count_;
    image.bytes_ = pageRound(image.paddedSize() * sizeof(Word));
    image.words_ = std::exchange(words_, nullptr);
    if (image.bytes_ < capacity_ * sizeof(Word))  // give back the room not needed
        munmap(reinterpret_cast<char*>(image.words_) + image.bytes_, capacity_ * sizeof(Word) - image.bytes_);
    mprotect(image.words_, image.bytes_, PROT_READ);  // nobody writes it from now on
    capacity_ = count_ = 0;
    return image;
}

// ---- The image ----------------------------------------------------------

Image::Image(std::span<const Word> words) : size_(words.empty() ? 1 : words.size()) {
    bytes_ = pageRound(paddedSize() * sizeof(Word));
    void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<Word*>(at);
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

std::string_view trim(std::string_view text) { return trimBack(trimFront(text)); }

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
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) || __builtin_add_overflow(magnitude, digit, &magnitude))
            return negative ? wordMin : wordMax;  // beyond 2^64 - 1: clamp at once
    }
    if (!negative) return magnitude <= std::uint64_t(wordMax) ? Word(magnitude) : wordMax;
    return magnitude <= std::uint64_t(wordMax) + 1 ? Word(0 - magnitude) : wordMin;
}

Image buildImage(std::string_view text) {
    ImageBuilder builder;
    builder.add(text);
    return builder.finish();
}

Image loadImage() { return loadImage("input"); }

Image loadImage(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) readFailed(path, errno, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    ImageBuilder builder;
    const std::unique_ptr<char[]> buffer(new char[tuning::readPieceBytes]);
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), tuning::readPieceBytes);
        if (got == 0) return builder.finish();
        if (got < 0) {
            if (errno == EINTR) continue;
            readFailed(path, errno, total);
        }
        builder.add(std::string_view(buffer.get(), std::size_t(got)));
        total += std::size_t(got);
    }
}
