// Quibrel against the instrument library.
#include "program.h"

int main()
{
    return quibrel::RunQuibrel();
}
