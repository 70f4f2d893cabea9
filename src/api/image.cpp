// api/image.cpp: the library's images and errors, a thin layer over the
// image builder (src/image) that turns its failures into vmnet::Error.

#include <new>
#include <system_error>

#include "image/hints.hpp"
#include "image/image.hpp"
#include "vmnet/vmnet.hpp"
#include "api/impl.hpp"

namespace vmnet {

// Both factories finish the inner image before wrapping it in a shared const Impl, so a failure
// throws before any Image exists, and the accessors only read through impl_.
Error::Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

std::string Error::report() const { return std::string("vmnet: ") + what(); }

Image Image::fromFile(const std::filesystem::path& path) {
    try {
        // Network keeps a shared_ptr to this same Impl, so the words stay alive for its router
        // even after the Image is gone.
        return Image(std::make_shared<const Impl>(loadImage(path.c_str())));
    } catch (const std::system_error& e) {
        throw Error(Error::Kind::input, e.what());
    } catch (const std::bad_alloc&) {
        throw Error(Error::Kind::memory, "out of memory while reading input");
    }
}

Image Image::fromText(std::string_view text) {
    try {
        // Only bad_alloc is translated here; any other exception would reach the caller unchanged.
        return Image(std::make_shared<const Impl>(buildImage(text)));
    } catch (const std::bad_alloc&) {
        throw Error(Error::Kind::memory, "out of memory while reading input");
    }
}

std::string Image::hintFor(const std::filesystem::path& path) {
    try {
        return inputFileHint(path.c_str());
    } catch (const std::bad_alloc&) {
        // Running out of memory costs only the hint: the caller gets an empty string, not an
        // Error.
        return {};
    }
}

std::size_t Image::size() const noexcept { return impl_->image.size(); }

// k is passed on without a range check here.
Word Image::operator[](std::size_t k) const noexcept { return impl_->image[k]; }

const char* version() noexcept { return VMNET_VERSION; }

}  // namespace vmnet
