// Device access layer of the hardware console: the MoCA driver's memory
// requests, the five register paths (connections), GPIO, the three-wire bus
// to the TQ3310, the TQ3310 over SerDes, both SerDes PHYs, I2C and the
// cross-point switch.
//
// Functions return 0 on success and -1 on failure unless noted; the register
// dispatchers bsp_readReg/bsp_writeReg return 1 on success.
#pragma once

#include <cstdint>

// Connections (activeConnection).
constexpr int CONN_TQ4420 = 0;
constexpr int CONN_TQ3310_GPIO = 1;
constexpr int CONN_TQ3310_SERDES = 2;
constexpr int CONN_SERDES_TQ4420 = 3;
constexpr int CONN_SERDES_TQ3310 = 4;
constexpr int CONN_COUNT = 5;

// Interface name or device path buffer: at most 254 characters.
constexpr int IFNAME_LEN = 255;

// TQ4420 register map.
constexpr uint32_t VEMO_SOC_RESET = 0x0c100034;
constexpr uint32_t VEMO_CCPU_RESET_CTRL = 0x0c100404;
constexpr uint32_t VEMO_GPIO_TRISTATE = 0x0c100418;
constexpr uint32_t VEMO_GPIO_DRIVE = 0x0c10041c;
constexpr uint32_t VEMO_GPIO_CLEAR = 0x0c100420;
constexpr uint32_t VEMO_GPIO_SET = 0x0c100424;
constexpr uint32_t VEMO_GPIO_INPUT = 0x0c100428;
constexpr uint32_t VEMO_CHIP_ID = 0x0c1004f8;
constexpr uint32_t VEMO_CCPU_RESET_STATUS = 0x0c100804;
constexpr uint32_t VEMO_INIT_STATUS_ADDR = 0x0c10088c;
constexpr uint32_t VEMO_SERDES_PHY_CTRL = 0x0c101400;
constexpr uint32_t VEMO_SERDES_PHY_DATA = 0x0c101404;
constexpr uint32_t VEMO_RFSD_RESULT = 0x0c15c400;
constexpr uint32_t VEMO_RFSD_FIFO_STATUS = 0x0c15c404;
constexpr uint32_t VEMO_RFSD_FIFO_DATA = 0x0c15c410;    // also the link status (1 = locked)
constexpr uint32_t VEMO_RFSD_WRITE_WINDOW = 0x3057800;  // (reg + this) * 4
constexpr uint32_t VEMO_RFSD_READ_WINDOW = 0x3057c00;   // (reg + this) * 4

// GPIO pins.
constexpr uint32_t GPIO_TW_CLK = 1u << 28;
constexpr uint32_t GPIO_TW_DATA = 1u << 29;
constexpr uint32_t GPIO_TW_LE = 1u << 30;
constexpr uint32_t GPIO_TW_DIR = 1u << 31;
constexpr uint32_t GPIO_I2C_SCL = 1u << 24;
constexpr uint32_t GPIO_I2C_SDA = 1u << 25;

// Three-wire waveform lengths.
constexpr int TW_WRITE_STEPS = 102;
constexpr int TW_READ_STEPS = 110;

// Cross-point switch.
constexpr uint8_t MINDSPEED_I2C_DEVICE = 0x20;
constexpr uint8_t MINDSPEED_FIRST_REG = 2;
constexpr int MINDSPEED_TABLE_LEN = 13;
extern const uint8_t mindspeedDefaultTable[MINDSPEED_TABLE_LEN];

// Process-global state.
extern char ifname[IFNAME_LEN];
extern int hDevice;
extern int activeConnection;
extern uint32_t deviceList;
extern uint32_t deviceRev[3];
extern int mipsHalted;
extern uint32_t direction;

// Selects a connection for as long as the scope lives, then gives back the
// one that was active, so that scans and tests never change the user's
// choice behind their back.
class ConnectionScope {
 public:
  explicit ConnectionScope(int connection) : saved_(activeConnection) { activeConnection = connection; }
  ~ConnectionScope() { activeConnection = saved_; }
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  int saved_;
};

// Stored interface name.
constexpr const char* BSP_IFACE_FILE = "/etc/mocaf/.iface.cfg";
void bsp_setIface(const char* name);
char* bsp_getIface(char* buffer);  // buffer of IFNAME_LEN bytes
// Opens the driver for name (network interface when it contains "en",
// device node otherwise); prints the reason and exits with status 1 on
// failure. Returns the descriptor.
int bsp_openDriver(const char* name);

// Block memory of the TQ4420.
int bsp_readMem(int fd, uint32_t address, void* buffer, uint32_t length);
int bsp_writeMem(int fd, uint32_t address, const void* data, uint32_t length);

// Register access on the active connection: 1 on success, -1 on failure.
int bsp_readReg(int fd, uint32_t address, uint32_t* value);
int bsp_writeReg(int fd, uint32_t address, uint32_t value);

// The register paths.
int bsp_readRfRegGpio(int fd, uint32_t reg, uint32_t* value);
int bsp_writeRfRegGpio(int fd, uint32_t reg, uint32_t value);
int bsp_readRfReg(int fd, uint32_t reg, uint32_t* value);
int bsp_writeRfReg(int fd, uint32_t reg, uint32_t value);
int bsp_readSerDesReg(int fd, uint32_t address, uint32_t* value);
int bsp_writeSerDesReg(int fd, uint32_t address, uint32_t value);
int bsp_readRfSerDesReg(int fd, uint32_t address, uint32_t* value);
int bsp_writeRfSerDesReg(int fd, uint32_t address, uint32_t value);

// Pin levels of bits 28..31 in step s of the three-wire waveforms.
uint32_t bsp_rfWriteStep(int step, uint32_t reg, uint32_t value);
uint32_t bsp_rfReadStep(int step, uint32_t reg);
uint32_t bsp_rfReadStepMask(int step);

// GPIO primitives: one 4-byte write of mask to the register named.
int VemoGpioTristate(int fd, uint32_t mask);
int VemoGpioDrive(int fd, uint32_t mask);
int VemoGpioClear(int fd, uint32_t mask);
int VemoGpioSet(int fd, uint32_t mask);
int VemoGpioRead(int fd, uint32_t* levels);

// I2C on GPIO 24 (clock) and 25 (data).
int I2CStart(int fd);
int I2CStop(int fd);
int I2CWriteByte(int fd, uint8_t byte);
int I2CReadByte(int fd, bool last, uint8_t* byte);
int HalI2CWrite(int fd, uint8_t device, uint8_t reg, const uint8_t* data, int count);
int HalI2CRead(int fd, uint8_t device, uint8_t reg, uint8_t* data, int count);

// Mindspeed cross-point switch.
int bsp_cfgMindspeedSwitch(int fd, int mode);
int bsp_dumpMindspeedSwitch(int fd);
int bsp_writeMindspeedSwitch(int fd, uint8_t reg, uint8_t value);
