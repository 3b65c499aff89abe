// The QP2's calibration over any bytes: parsed as a chunk tree, then read in both formats (the
// two USB product ids), and the identity applied.
#include "chunk_tree.h"
#include "drivers/qp2/calibration_qp2.h"

#include <memory>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::unique_ptr<Morvak::IffChunk> root = MorvakFuzz::parsedChunkTree(data, size);
    if (!root)
        return 0;
    for (uint16_t usbProductId : {Morvak::QP2::USB_PRODUCT_ID_QP2, Morvak::QP2::USB_PRODUCT_ID_QP2_ALT}) {
        try {
            const auto c = Morvak::QP2::parseCalibrationQP2(root.get(), usbProductId);
            Morvak::HardwareInfo info;
            Morvak::QP2::applyIdentityQP2(c, info);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
