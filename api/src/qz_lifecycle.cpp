// Library start-up and release: the order in which the device is opened, the
// calibration record read and the register windows mapped.
#include "calib_vinta.h"
#include "common.h"
#include "generate.h"
#include "oscilloscope.h"
#include "qz.h"
#include "qz_layer.h"

extern "C" {

void* hk = nullptr;
void* ams = nullptr;

int house_SetPllControlEnable(bool enable) {
    if (hk == nullptr) return QZ_E_MEM_MAP;
    // A halfword access of the low half: bits 16-31 are not written.
    volatile uint16_t* low = reinterpret_cast<volatile uint16_t*>(
        static_cast<volatile char*>(hk) + HOUSE_PLL_CONTROL_OFFSET);
    uint16_t value = *low;
    value = static_cast<uint16_t>((value & ~HOUSE_PLL_ENABLE_BIT) | (enable ? HOUSE_PLL_ENABLE_BIT : 0u));
    *low = value;
    return QZ_OK;
}

int qz_InitReset(int reset) {
    int rc = cmn_Init();
    if (rc != QZ_OK) return rc;
    calib_Init();
    rc = cmn_Map(QZ_HK_WINDOW_SIZE, QZ_HK_WINDOW_VALUE, &hk);
    if (rc != QZ_OK) {
        hk = nullptr;
        return rc;
    }
    if (reset) house_SetPllControlEnable(false);
    rc = cmn_Map(QZ_AMS_WINDOW_SIZE, QZ_AMS_WINDOW_VALUE, &ams);
    if (rc != QZ_OK) {
        ams = nullptr;
        return rc;
    }
    rc = generate_Init();
    if (rc != QZ_OK) return rc;
    rc = osc_Init();
    if (rc != QZ_OK) return rc;
    if (reset) qz_Reset();
    return QZ_OK;
}

int qz_Release(void) {
    osc_Release();
    generate_Release();
    cmn_Unmap(QZ_AMS_WINDOW_SIZE, &ams);
    cmn_Unmap(QZ_HK_WINDOW_SIZE, &hk);
    // Whatever the unmaps said, the windows are unusable from here on.
    ams = nullptr;
    hk = nullptr;
    calib_Release();
    cmn_Release();
    return QZ_OK;
}

}  // extern "C"
