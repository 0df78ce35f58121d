// The node's page: one HTML document with its style and script inside
// (the node has no internet), the state written in as text so that it
// reads without scripts; the script keeps it current and draws the LEDs.
#pragma once

#include "config.h"
#include "web_api.h"

#include <string>

namespace ws2811d::web {

std::string page_html(const node_status &status);

} // namespace ws2811d::web
