// toml++ as every part of the node includes it, so that all of them build
// its inline code alike.
//
// toml++ asserts some states of its parser before it reports them as
// parse errors, and one such assertion fails on text it then refuses
// properly (a '#' where a table's name begins). Without NDEBUG that would
// abort on a bad file: every build takes the release builds' path, the
// error.
#pragma once

#ifndef NDEBUG
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>
