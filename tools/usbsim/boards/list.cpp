// Every family's board, registered in one explicit list.
#include "boards.h"
#include "boards/fx2test.h"
#include "boards/fx3test.h"
#include "boards/qj2.h"
#include "boards/qj3.h"
#include "boards/qj6.h"
#include "boards/qj9.h"
#include "boards/qp2.h"
#include "boards/qt960.h"

namespace UsbSim {

void registerBoards(BoardRegistry& registry)
{
    registerFx2Test(registry);
    registerFx3Test(registry);
    registerQt960(registry);
    registerQj3(registry);
    registerQj2(registry);
    registerQj6(registry);
    registerQp2(registry);
    registerQj9(registry);
}

} // namespace UsbSim
