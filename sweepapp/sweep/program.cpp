#include "program.h"

#include "binding.h"
#include "forms.h"

#include <cstdio>
#include <exception>

namespace quibrel {

int RunQuibrel()
{
    // Started before any form exists, stopped after every form (and with the
    // main form, every handle) is gone.
    LibraryGuard library;
    // Floating-point traps stay off: a trap is a signal, not an exception a
    // handler could show; the computations check their values instead.
    try {
        vcl::Application->Initialize();
        vcl::Application->CreateForm(Form1);
        vcl::Application->CreateForm(AboutBox);
        vcl::Application->CreateForm(LineariteBox);
        vcl::Application->CreateForm(SelectInstrument);
        vcl::Application->Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quibrel: %s\n", e.what());
        vcl::Application->FreeReleased();
        vcl::Application->DestroyComponents();
        return 1;
    }
    vcl::Application->FreeReleased();
    vcl::Application->DestroyComponents();
    return 0;
}

} // namespace quibrel
