/*
 * Looks up each return code's text through ws2811_get_return_t_str and compares it with a table of
 * expected messages, including values that are no code at all.
 */
#include "ws2811.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReturnCodes, each_code_has_its_message)
{
    const struct {
        ws2811_return_t code;
        const char *text;
    } rows[] = {
        {WS2811_SUCCESS, "Success"},
        {WS2811_ERROR_GENERIC, "Generic failure"},
        {WS2811_ERROR_OUT_OF_MEMORY, "Out of memory"},
        {WS2811_ERROR_HW_NOT_SUPPORTED, "Hardware revision is not supported"},
        {WS2811_ERROR_MEM_LOCK, "Memory lock failed"},
        {WS2811_ERROR_MMAP, "mmap() failed"},
        {WS2811_ERROR_MAP_REGISTERS, "Unable to map registers into userspace"},
        {WS2811_ERROR_GPIO_INIT, "Unable to initialize GPIO"},
        {WS2811_ERROR_PWM_SETUP, "Unable to initialize PWM"},
        {WS2811_ERROR_MAILBOX_DEVICE, "Failed to create mailbox device"},
        {WS2811_ERROR_DMA, "DMA error"},
        {WS2811_ERROR_ILLEGAL_GPIO, "Selected GPIO not possible"},
        {WS2811_ERROR_PCM_SETUP, "Unable to initialize PCM"},
        {WS2811_ERROR_SPI_SETUP, "Unable to initialize SPI"},
        {WS2811_ERROR_SPI_TRANSFER, "SPI transfer error"},
        // The count enumerator lands on -13.
        {WS2811_RETURN_STATE_COUNT, "Unable to initialize SPI"},
        {static_cast<ws2811_return_t>(-15), ""},
        {static_cast<ws2811_return_t>(1), ""},
    };
    // The values -15 and 1 lie outside the codes on either side and must give an empty string, not
    // a null pointer, since building a std::string from null is undefined. Comparing as
    // std::string checks the characters; two const char pointers would compare by address.
    for (const auto &r : rows)
        EXPECT_EQ(std::string(ws2811_get_return_t_str(r.code)), r.text) << r.code;
}
