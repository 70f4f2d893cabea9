// image.hpp: the program image, built from the text of the file "input" and
// shared read-only by every machine.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "task.hpp"

// The words of the image at addresses 0 to size() - 1, at least one of them.
// They live in an anonymous shared-memory object padded to whole pages, so a
// machine can map them privately and have its own copy page by page, only of
// the pages it writes (see Memory in machine.hpp).
class Image {
public:
    explicit Image(std::span<const Word> words);
    Image(Image&& other) noexcept;
    Image& operator=(Image&&) = delete;
    Image(const Image&) = delete;
    ~Image();

    std::size_t size() const { return size_; }
    const Word* data() const { return words_; }
    Word operator[](std::size_t k) const { return words_[k]; }

    // The shared-memory object holding the words, or -1 where the system
    // offered none (then each machine copies the words instead).
    int fd() const { return fd_; }
    // The length of the mapping: size() words rounded up to whole pages.
    std::size_t mappedBytes() const { return bytes_; }

private:
    explicit Image(std::size_t n);  // n zero words, filled in by buildImage
    friend Image buildImage(std::string_view text);

    Word* words_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
    int fd_ = -1;
};

// Reads the file "input" in the working directory and builds its image.
// Throws std::system_error when the file cannot be opened or read.
Image loadImage();

// Trims the text, splits it at every comma and converts each field.
Image buildImage(std::string_view text);

// The text without its leading and trailing Unicode white space, the
// characters decoded as UTF-8 from each end; an invalid byte stops the trim.
std::string_view trim(std::string_view text);

// Converts one field: an optional sign and one or more decimal digits. Any
// other field gives 0, except that digits which already exceed 2^64 - 1 are
// clamped to the nearest word whatever follows them; so is any magnitude out
// of the word range.
Word parseWord(std::string_view field);
