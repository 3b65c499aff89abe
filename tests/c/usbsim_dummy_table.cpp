// For the C host of the simulator's control: the library's product table knows no simulated
// board yet, so this program's copy of the library is given the dummy table over the test boards.
#include "dummy_product_table.h"

extern "C" void usbsim_c_install_dummy_table(void)
{
    static Morvak::Test::DummyProductTable table;
}
