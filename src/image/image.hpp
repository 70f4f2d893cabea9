// image.hpp: the program image, built from the text of the file "input" and
// shared read-only by every machine.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "isa/word.hpp"

// The words of the image at addresses 0 to size() - 1, at least one of them,
// followed by zeros up to a whole number of pages of pageWords words, so
// that a reader may take the image a page at a time. Once built, the words
// are read-only: the pages are mapped without write permission.
class Image {
public:
    static constexpr std::size_t pageWords = 512;

    explicit Image(std::span<const Word> words);
    Image(Image&& other) noexcept;
    Image& operator=(Image&&) = delete;
    Image(const Image&) = delete;
    ~Image();

    std::size_t size() const { return size_; }
    const Word* data() const { return words_; }
    Word operator[](std::size_t k) const { return words_[k]; }
    // size() rounded up to whole pages; the words past size() are 0.
    std::size_t paddedSize() const { return (size_ + pageWords - 1) / pageWords * pageWords; }

private:
    friend class ImageBuilder;
    Image() = default;

    Word* words_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;  // of the mapping
};

// Builds an image from its text given in pieces, in order, the way the file
// is read: fields wholly inside a piece are converted at once, and a field
// cut by the end of a piece waits for the rest. The result is the same
// however the text is cut.
class ImageBuilder {
public:
    ImageBuilder();
    ImageBuilder(const ImageBuilder&) = delete;
    ImageBuilder& operator=(const ImageBuilder&) = delete;
    ~ImageBuilder();

    void add(std::string_view piece);
    // The text has ended.
    Image finish();

private:
    void push(Word w) {
        if (count_ == capacity_) grow();
        words_[count_++] = w;
    }
    void grow();
    void scan(std::string_view piece);

    Word* words_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;  // in words
    std::string pending_;       // the field cut by the end of the last piece
    bool first_ = true;         // no field is complete yet
};

// Reads the file "input" in the working directory and builds its image.
// Throws std::system_error when the file cannot be opened or read.
Image loadImage();
// The same for the file at `path`, which the message names as given.
Image loadImage(const char* path);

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
