// The hypervisor's SCSI midlayer: adapters that drivers allocate and
// register, paths the midlayer scans and claims on them, and the storage
// stack's side that sends commands down a path and gets back status, sense
// and the bytes moved.
//
// A command's data is a scatter-gather array of machine addresses (the
// submitter's buffer, registered in the machine-address table for the life
// of the command); the driver reaches it through vmk_MA2VA, vmk_SgCopyTo and
// vmk_SgCopyFrom. The driver completes a command by calling its `done`
// exactly once, never from inside the command callback that received it;
// the midlayer records every breach (plat::scsi_errors()) and logs it:
// a second completion, a completion inside the callback, a completion of a
// command the callback refused, and a completion that arrives after the
// command's adapter was unregistered.
//
// Completions run on the thread that calls `done` (the driver's timer or
// I/O thread); the submitter's callback runs there too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "plat/mem.h"
#include "plat/panic.h"
#include "plat/types.h"
#include "plat/wait.h"

// ---- names
#define VMK_MISC_NAME_MAX 32
struct vmk_Name {
    char string[VMK_MISC_NAME_MAX];
};
// VMK_NAME_TOO_LONG when the text was cut to fit.
VMK_ReturnStatus vmk_NameFormat(vmk_Name *name, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
const char *vmk_NameToString(const vmk_Name *name);

// ---- scatter-gather arrays of machine addresses
struct vmk_SgElem {
    vmk_MA addr;
    u32 length;
    u32 reserved;
};
struct vmk_SgArray {
    u32 numElems;
    u32 maxElems;
    vmk_SgElem *elem;
};
u64 vmk_SgGetDataLen(const vmk_SgArray *sg);
// Copies `len` bytes of `buf` into the array's memory, from its start.
// VMK_BAD_PARAM when `len` exceeds the array's size (nothing is copied),
// VMK_INVALID_ADDRESS when an element maps to no host memory.
VMK_ReturnStatus vmk_SgCopyTo(vmk_SgArray *sg, const void *buf, u64 len);
// The other way: `len` bytes of the array's memory into `buf`.
VMK_ReturnStatus vmk_SgCopyFrom(void *buf, const vmk_SgArray *sg, u64 len);

// ---- commands
enum : u32 { VMK_SCSI_DEVICE_GOOD = 0, VMK_SCSI_DEVICE_CHECK_CONDITION = 2 };
enum : u32 {
    VMK_SCSI_HOST_OK = 0,
    VMK_SCSI_HOST_NO_CONNECT = 1,
    VMK_SCSI_HOST_BUS_BUSY = 2,
    VMK_SCSI_HOST_TIMEOUT = 3,
    VMK_SCSI_HOST_ABORT = 5,
    VMK_SCSI_HOST_ERROR = 7,
};
struct vmk_ScsiCmdStatus {
    u32 host;
    u32 device;
};
#define VMK_SCSI_SENSE_BUFFER_SIZE 64
#define VMK_SCSI_MAX_CDB_LEN 16

struct plat_scsi_cmd;
struct vmk_ScsiCommand {
    void (*done)(vmk_ScsiCommand *cmd); // the driver's one completion
    u8 cdb[VMK_SCSI_MAX_CDB_LEN];
    u32 cdbLen;
    bool isReadCdb; // data moves from the device to the host
    vmk_SgArray *sgArray;
    vmk_SgArray *sgIOArray; // the same memory, as the device's I/O addresses
    u64 requiredDataLen;    // fewer bytes moved than this is a failure
    u8 senseData[VMK_SCSI_SENSE_BUFFER_SIZE];
    vmk_ScsiCmdStatus status;
    u64 bytesXferred;
    u64 cmdId;
    void *driverData; // the driver's, untouched by the midlayer
    plat_scsi_cmd *priv;
    // The simulated host's own: the driver's error behind a failed status
    // (0 when none was given), which the operator's tools show.
    int driverError;
};

// Decodes the LBA and block count of READ and WRITE (6, 10, 12, 16) and
// VERIFY (10). A 6-byte count of 0 is 256 blocks. VMK_NOT_SUPPORTED for
// other opcodes, VMK_BAD_PARAM when `cdbLen` is short for the opcode.
VMK_ReturnStatus vmk_ScsiGetLbaLbc(const u8 *cdb, u32 cdbLen, int cls, u64 *lba, u32 *lbc);

// ---- task management
enum : u32 {
    VMK_SCSI_TASKMGMT_ABORT = 0,
    VMK_SCSI_TASKMGMT_VIRT_RESET = 1,
    VMK_SCSI_TASKMGMT_LUN_RESET = 2,
    VMK_SCSI_TASKMGMT_DEVICE_RESET = 3,
    VMK_SCSI_TASKMGMT_BUS_RESET = 4,
};
struct vmk_ScsiTaskMgmt {
    u32 type;
    u64 cmdId; // the command an abort names
};

// ---- adapters
enum : u32 {
    VMK_SCSI_DISCOVER_CREATE_DEVICE = 0,
    VMK_SCSI_DISCOVER_CONFIGURE_DEVICE = 1,
    VMK_SCSI_DISCOVER_DESTROY_DEVICE = 2,
};
#define VMK_STORAGE_ADAPTER_SAS 6

typedef VMK_ReturnStatus (*vmk_ScsiCommandFn)(void *clientData, vmk_ScsiCommand *cmd,
                                              void *deviceData);
typedef VMK_ReturnStatus (*vmk_ScsiTaskMgmtFn)(void *clientData, vmk_ScsiTaskMgmt *tm,
                                               void *deviceData);
typedef void (*vmk_ScsiCloseFn)(void *clientData);
typedef void (*vmk_ScsiDumpQueueFn)(void *clientData);
typedef void (*vmk_ScsiDumpPollFn)(void *data);
typedef VMK_ReturnStatus (*vmk_ScsiIoctlFn)(void *clientData, void *deviceData, u32 fileFlags,
                                            u32 cmd, vmk_VA userArg, u32 callerSize, s32 *drvErr);
typedef VMK_ReturnStatus (*vmk_ScsiDiscoverFn)(void *clientData, u32 action, int channel,
                                               int target, int lun, void **deviceData);
typedef int (*vmk_ScsiModifyQueueDepthFn)(void *clientData, int qDepth, void *deviceData);
typedef int (*vmk_ScsiQueryQueueDepthFn)(void *clientData, void *deviceData);

struct vmk_ScsiDmaConstraints {
    u64 addressMask;
    u64 maxTransfer;
    u32 sgMaxEntries; // a command with more elements is not sent
    u32 sgElemSizeMult;
    u32 sgElemAlignment;
    u32 sgElemStraddle;
};

// SAS transport (type VMK_STORAGE_ADAPTER_SAS): the adapter's `transport`
// points to these operations, through which the stack reads the SAS
// addresses and the SM-HBA attributes of the adapter and its ports.
struct vmk_SasAdapterAttrs {
    char Manufacturer[64];
    char SerialNumber[64];
    char Model[256];
    char ModelDescription[256];
    char HardwareVersion[256];
    char DriverVersion[256];
    char OptionROMVersion[256];
    char FirmwareVersion[256];
    char DriverName[256];
    char HBASymbolicName[256];
    u32 NumberOfPorts;
};
struct vmk_SasPortAttrs {
    u32 PortType;
    u32 PortState;
    u32 NumberofDiscoveredPorts;
    char OSDeviceName[256];
    u64 LocalSASAddress;
    u32 NumberofPhys;
    u32 PortProtocol;
    u64 AttachedSASAddress;
    u32 PhyIdentifier;
    u8 LinkRateNegotiated;
    u32 NegotiatedLinkRate;
    u32 ProgrammedMinLinkRate;
    u32 ProgrammedMaxLinkRate;
};
#define VMK_SAS_PORT_STATS 14
struct vmk_SasPortStats {
    u64 counters[VMK_SAS_PORT_STATS];
};
struct vmk_SasTransportOps {
    u64 (*myAddr)(void *clientData);
    VMK_ReturnStatus (*targetAddr)(void *clientData, u64 *addr, u32 channel, u32 target);
    VMK_ReturnStatus (*adapterAttrs)(void *clientData, vmk_SasAdapterAttrs *attrs);
    VMK_ReturnStatus (*portAttrs)(void *clientData, u32 port, vmk_SasPortAttrs *attrs);
    VMK_ReturnStatus (*portStats)(void *clientData, vmk_SasPortStats *stats);
    VMK_ReturnStatus (*portReset)(void *clientData, u32 port);
};

struct plat_scsi_host;
// Allocated zeroed by vmk_ScsiAllocateAdapter; the driver fills it before
// registering it.
struct vmk_ScsiAdapter {
    vmk_Name name;
    vmk_Name driverName;
    vmk_ModuleID moduleID;
    void *clientData;
    u32 flags;
    vmk_ScsiDmaConstraints constraints;
    u32 sgConstraint; // the driver's own figure, kept
    int channels;
    int maxTargets;
    int targetId;
    int maxLUNs;
    bool paeCapable;
    u32 maxCmdLen;
    u32 cmdsPerDevice;
    u32 *qDepthPtr;
    vmk_ScsiCommandFn command;
    vmk_ScsiTaskMgmtFn taskMgmt;
    vmk_ScsiCommandFn dumpCommand;
    vmk_ScsiCloseFn close;
    vmk_ScsiDumpQueueFn dumpQueue;
    vmk_ScsiDumpPollFn dumpPollHandler;
    void *dumpPollHandlerData;
    vmk_ScsiIoctlFn ioctl;
    vmk_ScsiDiscoverFn discover;
    vmk_ScsiModifyQueueDepthFn modifyDeviceQueueDepth;
    vmk_ScsiQueryQueueDepthFn queryDeviceQueueDepth;
    u32 transportType;
    void *transport; // the transport's operations, as the type says
    plat_scsi_host *priv;
};

VMK_ReturnStatus vmk_ScsiAllocateAdapter(vmk_ScsiAdapter **adapter);
// Refused (and recorded) while the adapter is registered.
void vmk_ScsiFreeAdapter(vmk_ScsiAdapter *adapter);
// VMK_BAD_PARAM without a name or a command or discover callback,
// VMK_EXISTS for a name already registered.
VMK_ReturnStatus vmk_ScsiRegisterAdapter(vmk_ScsiAdapter *adapter);
// VMK_BUSY while a path is claimed.
VMK_ReturnStatus vmk_ScsiUnregisterAdapter(vmk_ScsiAdapter *adapter);
// Completion worlds the midlayer runs (plat::scsi_set_completion_worlds).
u32 vmk_ScsiGetNumCompObjects();
// Discovers the device (create, then configure) and claims its path.
// VMK_NOT_FOUND without a registered adapter of that name, VMK_BUSY while
// the midlayer is busy (plat::scsi_set_scan_busy), VMK_EXISTS for a path
// already claimed, VMK_BAD_PARAM past the adapter's channels or LUNs, or
// the discover callback's failure.
VMK_ReturnStatus vmk_ScsiScanAndClaimPaths(const vmk_Name *adapterName, u32 channel, u32 target,
                                           u32 lun);
// False when the path is not claimed or commands are outstanding on it;
// otherwise the device is destroyed (discover) and the path goes.
bool vmk_ScsiRemovePath(vmk_ScsiAdapter *adapter, u32 channel, u32 target, u32 lun);
VMK_ReturnStatus vmk_ScsiSetPathXferLimit(vmk_ScsiAdapter *adapter, u32 channel, u32 target,
                                          u32 lun, u64 bytes);

namespace plat
{
// The storage stack's side. Fill the inputs (scsi_request_init sets the
// defaults), submit, and get the outputs when `done` runs or scsi_wait
// returns. The request must live until then.
struct scsi_request {
    u32 channel, target, lun;
    u8 cdb[VMK_SCSI_MAX_CDB_LEN];
    u32 cdb_len;
    void *buf; // the data buffer, `len` bytes
    u32 len;
    bool is_read;
    u64 required_len; // fewer bytes moved fail the command; scsi_request_init: 0
    u32 sg_elem_max;  // longest element; 0: elements end at page boundaries
    void (*done)(scsi_request *rq);
    void *data;
    // Outputs. issue_status is what the command callback returned; when it
    // is not VMK_OK the driver did not take the command and the other
    // outputs are as the callback left them.
    VMK_ReturnStatus issue_status;
    u32 host_status, device_status;
    int driver_error; // the driver's error behind a failed status, 0 when none given
    u64 bytes_xferred, residual; // residual: len - bytes moved
    u8 sense[VMK_SCSI_SENSE_BUFFER_SIZE];
    // The midlayer's.
    completion finished;
    plat_scsi_cmd *cmd;
};
void scsi_request_init(scsi_request *rq, u32 target, const u8 *cdb, u32 cdb_len, void *buf, u32 len,
                       bool is_read);
// Every claimed path is a disk with a device node, owned as any block
// device is: the caller needs read access to it for any command, and write
// access too for any command but a reader's (READ, VERIFY, INQUIRY, READ
// CAPACITY, TEST UNIT READY, REQUEST SENSE, MODE and LOG SENSE, REPORT
// LUNS); CAP_DAC_OVERRIDE passes. The submitting thread's credentials count.
constexpr gid_t SCSI_DISK_GID = 6; // the "disk" group
constexpr unsigned SCSI_DISK_MODE = 0660;
// 0, or -ENODEV (no registered adapter of that name), -ENXIO (path not
// claimed), -EINVAL (CDB length 0 or beyond the adapter's), -EACCES (the
// caller may not send it), -E2BIG (more elements than the adapter takes),
// -ENOMEM (no machine addresses left for the buffer).
int scsi_submit(const char *adapter, scsi_request *rq);
// Waits (a platform sleep) for a submitted request to finish.
void scsi_wait(scsi_request *rq);
// Submit and wait; the submit's error, else 0.
int scsi_run(const char *adapter, scsi_request *rq);
// Task management through the adapter's callback, as the stack sends it.
VMK_ReturnStatus scsi_task_mgmt(const char *adapter, u32 target, u32 lun, vmk_ScsiTaskMgmt *tm);
// A command down the dump path (one at a time, as while the host dumps).
int scsi_run_dump(const char *adapter, scsi_request *rq);
// The adapter's ioctl callback for a claimed path, through its node opened
// as `file_flags` say (O_RDONLY, O_RDWR): VMK_FAILURE with -EACCES in
// `drv_err` when the caller may not open it so.
VMK_ReturnStatus scsi_ioctl(const char *adapter, u32 target, u32 lun, u32 file_flags, u32 cmd,
                            vmk_VA arg, u32 caller_size, s32 *drv_err);

bool scsi_path_claimed(const char *adapter, u32 channel, u32 target, u32 lun);
u64 scsi_path_xfer_limit(const char *adapter, u32 channel, u32 target, u32 lun);
// The adapter's queue depth for the path (its query callback), -1 without.
int scsi_path_queue_depth(const char *adapter, u32 target, u32 lun);
u32 scsi_in_flight(const char *adapter);
// The claimed paths of every registered adapter, by adapter name then path.
struct scsi_path_info {
    std::string adapter;
    u32 channel, target, lun;
    u64 xfer_limit;
};
std::vector<scsi_path_info> scsi_paths();

// Test controls.
// Gives the disk's node another owner and mode (as chown and chmod would):
// 0, or -ENXIO without that claimed path.
int scsi_path_set_node(const char *adapter, u32 channel, u32 target, u32 lun, uid_t uid, gid_t gid,
                       unsigned mode);
void scsi_set_completion_worlds(u32 n); // default 1
void scsi_set_scan_busy(int scans);     // the next `scans` scans answer VMK_BUSY
// Driver errors seen by the midlayer, one line each, the most recent 256;
// each is also logged.
std::vector<std::string> scsi_errors();
void scsi_errors_clear();
} // namespace plat
