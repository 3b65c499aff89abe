/*
 * Maps each declared product's token to a factory; the first instance() call fills the map from
 * the declaration list, and find() then reads it.
 */
#include "boards.h"

namespace UsbSim {

BoardRegistry& BoardRegistry::instance()
{
    static BoardRegistry registry;
    return registry;
}

BoardRegistry::BoardRegistry()
{
    for (const BoardDeclaration* board : boardDeclarations())
        for (const ProductToken& product : board->products)
            add(product.token, [make = board->make, id = product.usbProductId](const BoardOptions& options) {
                return make(options, id);
            });
}

void BoardRegistry::add(const std::string& family, BoardFactory factory)
{
    // Adding a token again replaces its factory.
    m_factories[family] = std::move(factory);
}

const BoardFactory* BoardRegistry::find(const std::string& family) const
{
    // The pointer refers into the map; an unknown token gives null.
    auto it = m_factories.find(family);
    return it == m_factories.end() ? nullptr : &it->second;
}

} // namespace UsbSim
