// page.hpp: the page vmtrace --html writes: one HTML file that holds its
// scripts, its styles and the run's data, and asks for nothing else, so that
// it opens the same anywhere, off line too.
#pragma once

#include <string>

namespace page {

// The page around `data`, the run as Trace::pageData() gives it (JSON).
std::string html(const std::string& data);

// `text` as a JSON string that can stand inside an HTML script element: no
// '<', '>' or '&' in it, so that nothing in it can end the element.
std::string jsonString(const std::string& text);

}  // namespace page
