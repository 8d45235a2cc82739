#include "assets/resourcebundle.h"

#include <QtGlobal>

// The resources live in a static library: naming their initialisers here
// keeps the linker from dropping them, and registers them.
static void initUiResources()
{
    Q_INIT_RESOURCE(ui);
}

static void initCarriedResources()
{
    Q_INIT_RESOURCE(carried);
}

void initResourceBundle()
{
    initUiResources();
    initCarriedResources();
}
