// api/impl.hpp: what the library's public types hold, shared by the units
// of src/api and seen by nothing outside it.
#pragma once

#include "image/image.hpp"
#include "vmnet/vmnet.hpp"

namespace vmnet {

struct Image::Impl {
    explicit Impl(::Image built) : image(std::move(built)) {}
    ::Image image;
};

}  // namespace vmnet
