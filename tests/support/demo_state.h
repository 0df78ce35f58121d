// Keeps the matrix demo's globals as a test found them: saved on
// construction, put back on destruction.
#pragma once

#include "matrix.h"
#include "options.h"

#include <algorithm>

class demo_state_guard {
public:
    demo_state_guard()
    {
        std::copy_n(dotspos, dot_count, saved_dotspos_);
    }
    ~demo_state_guard()
    {
        ledstring = saved_ledstring_;
        clear_on_exit = saved_clear_on_exit_;
        matrix = saved_matrix_;
        width = saved_width_;
        height = saved_height_;
        std::copy_n(saved_dotspos_, dot_count, dotspos);
    }
    demo_state_guard(const demo_state_guard &) = delete;
    demo_state_guard &operator=(const demo_state_guard &) = delete;

private:
    ws2811_t saved_ledstring_ = ledstring;
    int saved_clear_on_exit_ = clear_on_exit;
    ws2811_led_t *saved_matrix_ = matrix;
    int saved_width_ = width;
    int saved_height_ = height;
    int saved_dotspos_[dot_count];
};
