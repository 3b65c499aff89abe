// Every family's board, registered in one explicit list.
#include "boards.h"
#include "boards/fx2test.h"
#include "boards/fx3test.h"
#include "boards/qj9.h"
#include "boards/qp2.h"

namespace UsbSim {

void registerBoards(BoardRegistry& registry)
{
    registerFx2Test(registry);
    registerFx3Test(registry);
    registerQp2(registry);
    registerQj9(registry);
}

} // namespace UsbSim
