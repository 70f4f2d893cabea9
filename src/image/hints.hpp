// hints.hpp: what may be wrong with an image file whose run ended in a
// report; read beside the loader (image.hpp), which it never changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a look at the file's bytes finds, as the loader reads them: the text
// trimmed, then split at every comma.
struct InputDiagnosis {
    std::size_t bytes = 0;          // in the file
    bool blank = false;             // nothing is left after trimming
    bool byteOrderMark = false;     // the trimmed text begins with U+FEFF in UTF-8
    std::size_t fields = 0;         // the image's cells
    std::size_t notNumbers = 0;     // fields other than a sign and digits
    std::size_t firstNotNumber = 0; // the index of the first of them
    std::string_view firstText;     // that field, within the bytes given
};

// One pass over the bytes, which are neither copied nor kept.
InputDiagnosis diagnoseInput(std::string_view bytes);

// One line (without a line feed) saying what about the file named `name`
// holding `bytes` looks like a mistake: that it is empty or blank, begins
// with a byte-order mark, or has fields that are not numbers (how many, and
// the first with its field number). Empty when there is nothing to say.
std::string inputHint(std::string_view bytes, std::string_view name = "input");

// The same for the regular file at `path`, mapped rather than read; empty
// when there is nothing to say or the file cannot be mapped.
std::string inputFileHint(const char* path);
