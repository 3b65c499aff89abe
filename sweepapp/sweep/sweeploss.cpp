/*
 * Puts two numbers into a text's marks, in decimal.
 */
#include "sweeploss.h"

#include <utility>

namespace quibrel {

std::string WithNumbers(std::string text, uint32_t first, uint32_t second)
{
    for (const auto& [mark, value] : {std::pair {"%1", first}, std::pair {"%2", second}}) {
        // Only a mark's first occurrence is replaced; a missing one is skipped.
        const std::size_t at = text.find(mark);
        if (at != std::string::npos)
            text.replace(at, 2, std::to_string(value));
    }
    return text;
}

} // namespace quibrel
