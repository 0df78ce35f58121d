// The matrix animation: rows rise mirrored while eight coloured dots step
// along the bottom row.
#pragma once

#include "ws2811.h"

inline constexpr int dot_count = 8;

// width x height colour words, row after row; the last row is the bottom.
// Index k is the k-th LED of channel 0.
extern ws2811_led_t *matrix;
extern int width;
extern int height;

// Column of each dot.
extern int dotspos[dot_count];
// Dot colours for every strip type but "rgbw", and for "rgbw".
extern ws2811_led_t dotcolors[dot_count];
extern ws2811_led_t dotcolors_rgbw[dot_count];

// Every row takes the contents of the row below it in reverse order.
void matrix_raise(void);
// Moves each dot one column on (back to 0 past the last) and draws it.
void matrix_bottom(void);
// Copies the matrix into channel 0's LED array of ledstring.
void matrix_render(void);
// Darkens every element of the matrix.
void matrix_clear(void);
