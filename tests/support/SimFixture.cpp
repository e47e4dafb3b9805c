/*
 * Wraps fn in an IRQL raise and restore; capturing it by reference relies on OnThread waiting.
 */
#include "SimFixture.h"

#include "km/ke.h"

void SimFixture::AtDispatch(const std::function<void()>& fn, const std::string& name) {
    OnThread(
        [&fn] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            fn();
            KeLowerIrql(old);
        },
        name);
}
