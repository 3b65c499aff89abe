// Every board's declaration, in one explicit list.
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

namespace {

// Order matters to the registry only if two declarations share a token: the later one wins.
constexpr const BoardDeclaration* kBoards[] = {
    &kFx2TestBoardDeclaration, &kFx3TestBoardDeclaration, &kQt960BoardDeclaration, &kQj3BoardDeclaration,
    &kQj2BoardDeclaration,     &kQj6BoardDeclaration,     &kQp2BoardDeclaration,   &kQj9BoardDeclaration,
};

} // namespace

// The span views a static array, so it stays valid for as long as the program runs.
std::span<const BoardDeclaration* const> boardDeclarations()
{
    return kBoards;
}

} // namespace UsbSim
