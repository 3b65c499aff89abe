/* Control of the simulated USB bus inside the simulator's drop-in libmorvak-usb.so.
 *
 * A host keeps linking only the instrument library; when the drop-in is the libmorvak-usb.so it
 * loads, these functions are there to find with dlsym(RTLD_DEFAULT, "morvak_usbsim_plug") and so
 * on (the production library has none of them, so a null answer means "no simulator"). They act
 * on the bus that morvak_usb_init made; before it, or after morvak_usb_fini, they return
 * MORVAK_USBSIM_ERROR_NOT_RUNNING. Any thread may call them.
 *
 * Device grammar (MORVAK_USB_SIM and morvak_usbsim_plug):
 *   devices := item { "," item }          an empty text is no device
 *   item    := token ":" serial { "+" option }
 *   token   := qp2 | qp2alt | qj2 | qj9 | qj9d | qw9d | rqb6009dw | qj6 | qw6 | 7860-80 | qj3 | qw3 |
 *              qj3d | qw3d | qt960 | rqb370009d | rqb370009dw | rqb306009d | rqb306009dw |
 *              fx2test | fx3test
 *              (the product's short name in lower case; qp2alt is the QP2 under its second USB
 *              product id; fx2test and fx3test are the simulator's test boards)
 *   serial  := decimal 1 .. 4294967295    0 and a serial already listed or on the bus are refused
 *   option  := "fw=" major "." minor "." release "." build     the firmware reports this version
 *            | "ch" N "=" signal                                input N (1..8) sees this signal
 *            | "wtm"        a wireless trigger module on the instrument's I2C bus (0x36 and 0x37
 *                           microcontrollers, 0x38 logic device); only the QJ6 and QJ3 families'
 *                           boards carry one. The modules of one bus share a radio: modules set to
 *                           the same channel frequency and network identifier synchronise together
 *                           (the first's full or quick synchronisation reaches the others). Each
 *                           reports a trigger latency of 500 us (delay check passed at the default
 *                           rate index 2), a clock count of 16,369,000 per second and a link
 *                           value (microcontroller B register 6) of -42. On qj6 and qj3 boards
 *                           the radio carries triggers: a trigger while the board's output EXT 1
 *                           is set for the trigger event reaches input EXT 1 of every other board
 *                           of the group 500 us after the output's edge (the output follows the
 *                           trigger by the trigger offset word the host reads: the qj6's
 *                           correction word, the qj3's computed offset).
 *   signal  := waveform ":" Hz ":" Vpeak [ ":" Voffset ]       waveform: sine square triangle dc noise
 * e.g. "qj6:27000+ch1=sine:1000:2.0,fx2test:7+fw=1.0.0.9". Every token has a simulated board; any
 * other is refused ("unknown product 'QJ6'" for "QJ6:27000": tokens are lower case). A refused text
 * changes nothing; its error is one line of at most 200 characters naming the bad item.
 *
 * Fault grammar (MORVAK_USB_SIM_FAULTS is a list of serial ":" fault { "+" fault }, comma-
 * separated; morvak_usbsim_set_fault takes one fault). Counts run from the moment the fault is
 * set, over the instrument's life (through its re-enumerations):
 *   "fail=" kind "@" n [ ":" status ]   the n-th transfer of that kind fails with that
 *                                        MORVAK_USB_STATUS_* (default 7, IO); kind: control bulkout
 *                                        bulkin intout intin reset renumerate fx2load fx3load.
 *                                        The device keeps what a real one would: the whole
 *                                        packets of the first half of a failing bulk or interrupt
 *                                        transfer moved (an IN transfer's are lost, an OUT
 *                                        transfer's reach the firmware), the rest of an IN FIFO
 *                                        stays; status 6 (STALL) halts the endpoint until the
 *                                        host clears it (CLEAR_FEATURE(ENDPOINT_HALT) or the FX2
 *                                        pipe reset), which also flushes it. Each event message
 *                                        is an intin transfer (one that fails is lost), each
 *                                        stream block a bulkin one (one that fails ends the
 *                                        stream: IO from the next lock on, until it stops)
 *   "remove@" n                          the instrument is pulled out at its n-th transfer
 *   "reply=" code ":" status             FX2: the next reply to command opcode `code` carries this
 *                                        status byte; FX3: the next control transfer of vendor
 *                                        request `code` fails with this status
 *   "fpga=" phase                        FX3: FPGA status phase 1 (ready), 2 (data taken) or 3
 *                                        (done) never shows
 *   "eeprom=" k                          the next k EEPROM reads fail (FX2: the data phase
 *                                        carries 0xFF bytes, then the reply status 1; FX3: the
 *                                        read-back differs from what is stored)
 *   "wtm=" what                          the wireless trigger module (an instrument without
 *                                        "+wtm" refuses it as MORVAK_USBSIM_ERROR_NO_DEVICE):
 *                                        absent (no device answers), register:<r> (transfers of
 *                                        MCU register r, 0..15, are not acknowledged), delay (the
 *                                        delay check reports a count above every limit), count0
 *                                        (the clock count reads 0), latency:<us> (every transfer
 *                                        to the module holds its caller that many microseconds of
 *                                        the bus clock, 0 to 1000000: a slow module stretching the
 *                                        I2C clock; an unplug of its unit ends the transfer);
 *                                        each lasts the module's life
 *   "sync=" never|ready                  the combining cable's synchronisation signal never
 *                                        reaches the instrument (a QJ3 family board's sync record
 *                                        never gets ready), or reaches it again; instruments
 *                                        without combination ports refuse it as
 *                                        MORVAK_USBSIM_ERROR_NO_DEVICE
 *   "late=" ms                           every stream block reaches the host's ring ms
 *                                        milliseconds of the bus clock (0 to 60000) after its
 *                                        last packet, as from a slow host controller; 0 ends it
 *   "hold=" bulkin|off                   bulkin: from now on the instrument's bulk-in
 *                                        transfers get no data, as from a device with nothing to
 *                                        send yet: a host read stays pending, with no time-out
 *                                        while held (the test lets the data come), and no stream
 *                                        block fills; off lets them all go on as if the data had
 *                                        come then. An unplug ends a held read as it ends any
 *                                        transfer of a device that went (NO_DEVICE). It lasts
 *                                        the instrument's life (morvak_usbsim_held_transfers
 *                                        tells how many transfers it holds now)
 * A firmware fault set while the controller still runs its boot code waits for the firmware.
 *
 * Other variables of the drop-in: MORVAK_USB_SIM_DUT (the network between generator and CH2:
 * "lowpass:<Hz>", default lowpass:10000, "highpass:<Hz>", "through", each optionally followed by
 * "+gain=<g>", "+delay=<s>", "+distortion=<ratio>", "+noise=<V>"), MORVAK_USB_SIM_TRANSCRIPT
 * (a file: transfers are recorded from the start and the transcript is written there when the
 * bus ends, at morvak_usb_fini), MORVAK_USB_SIM_CLOCK ("real", the default, or "scale:<N>": real
 * time running N times as fast, 0.001 to 1000000), MORVAK_USB_SIM_TIMING ("none", the default:
 * transfers take no bus time; "usb2": every device on a high-speed bus; "usb3": FX3 instruments at
 * SuperSpeed, FX2 instruments still at high speed), MORVAK_USB_SIM_CABLE (combining cables joined
 * at the start, after the instruments are plugged: cable { "," cable }, cable := serial ":" port
 * "-" serial ":" port, port 0 or 1, e.g. "27000:1-27001:0,27001:1-27002:0"; a refused text, or a
 * cable morvak_usbsim_cable would refuse, leaves the bus empty like a bad device text). Under a
 * timing every synchronous transfer has a modelled time on the bus: a control transfer 125 us, a
 * bulk or interrupt transfer 62.5 us (a command and its reply make one 125 us round trip), plus the
 * payload at 40 MB/s (high speed) or 350 MB/s (SuperSpeed); a firmware load costs its 4096-byte RAM
 * writes (and the FX2's two CPU control writes, the FX3's entry-point write) the same way; an FX2
 * pipe reset two round trips. A transfer that makes the controller's firmware run an I2C
 * transaction also keeps the device busy for it: a start, the address and each byte with its
 * acknowledge (9 bits each), a stop, at the controller's I2C clock (the FX2's code x 100 kHz, 100 kHz
 * until the host sets it; the FX3's clock in Hz, which its host sets to 1 MHz). All the
 * instruments of the bus share one host controller: their transfers take turns on it, each holding
 * it for its modelled time from when both its caller and the bus are free, and the caller is held
 * until the bus has carried its transfer and the device has done its I2C. The simulator's own work
 * on a transfer (the instrument's, which a real one does inside the round trip) overlaps that time:
 * the caller waits only for what the modelled time has left after it. The model is a floor of a
 * real bus: it leaves out the frame and microframe schedule, other traffic, retries and NAKs, the
 * firmware's own time beyond its I2C, its EEPROM reads and FPGA configuration beyond their
 * transfers, and the host's USB stack; on the real clock the caller may run up to 1 ms of modelled
 * time ahead of it between sleeps. A bad timing text is refused like a bad device text.
 *
 * Transcript lines: "<seconds> <token>:<serial> #<device id> <text>", seconds of the bus clock with
 * microseconds; text is a decoded transfer ("readRegisters address=0 count=4", "reply ...") or a
 * device line ("arrived 1A2B:0F21", "event 4", "removed"), in the order they happened. Under a
 * timing a transfer's line ends in its modelled time: "... [bus 125.000 us]". */
#ifndef MORVAK_USBSIM_H
#define MORVAK_USBSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVAK_USBSIM_OK 0
#define MORVAK_USBSIM_ERROR_NOT_RUNNING (-1) /* no simulated bus (morvak_usb_init has not run) */
#define MORVAK_USBSIM_ERROR_INVALID (-2)     /* a text or value refused; see morvak_usbsim_last_error */
#define MORVAK_USBSIM_ERROR_NO_DEVICE (-3)   /* no simulated instrument with that serial on the bus */
#define MORVAK_USBSIM_ERROR_FILE (-4)        /* the transcript file could not be written */

/* Plugs every instrument of a device-grammar text, or none. */
int32_t morvak_usbsim_plug(const char* devices);
/* Pulls out the instrument with this serial (the host sees it removed). */
int32_t morvak_usbsim_unplug(uint32_t serial);
/* The signal on input channel (1..8) of an instrument; waveform as in the grammar. */
int32_t morvak_usbsim_set_signal(uint32_t serial, uint32_t channel, const char* waveform, double frequency,
                                 double amplitude, double offset);
/* Arms one fault (fault grammar above) on an instrument. */
int32_t morvak_usbsim_set_fault(uint32_t serial, const char* fault);
/* How many transfer faults ("fail=" and "remove@") armed on the instrument have not been met yet
 * (0 or more), or MORVAK_USBSIM_ERROR_NO_DEVICE. */
int32_t morvak_usbsim_unmet_faults(uint32_t serial);
/* How many transfers of a kind (a MORVAK_USBSIM_KIND_* below) the instrument has made since it was
 * plugged, through its re-enumerations, counted as its "fail=" faults count them: each event message
 * is an interrupt-in transfer and each stream block a bulk-in one, and a transfer a fault failed
 * counts too; so a fault "fail=<kind>@n" armed when the count reads c fails the transfer that makes
 * it read c + n. MORVAK_USBSIM_ERROR_INVALID for an unknown kind or a null count,
 * MORVAK_USBSIM_ERROR_NO_DEVICE for an unknown serial. */
int32_t morvak_usbsim_transfer_count(uint32_t serial, uint32_t kind, uint64_t* count);
/* How many of the instrument's bulk-in transfers a hold ("hold=bulkin") keeps waiting now: the
 * host's reads inside one and the stream blocks it keeps from filling. MORVAK_USBSIM_ERROR_INVALID
 * for a null count, MORVAK_USBSIM_ERROR_NO_DEVICE for an unknown serial. */
int32_t morvak_usbsim_held_transfers(uint32_t serial, uint64_t* count);
/* The instrument's firmware sends a MORVAK_USB_EVENT_* (other than removal) on its event pipe. */
int32_t morvak_usbsim_raise_event(uint32_t serial, uint32_t event);
/* Joins (joined 1) or pulls (0) a combining cable between port port_a (0 or 1) of the instrument
 * serial_a and port port_b of serial_b. The QJ6 and QJ3 families' boards have two combination
 * ports (with port detectors); the QJ2 and QJ9 families' boards have no combination ports but two
 * trigger line sockets (ports 0 and 1, looped through: the combination's sample clock and its
 * trigger, the QJ9's EXT 1 input), which nothing in the library detects: a host combines such
 * units itself. A cable joins ports of one kind. A port reads high when the instrument itself or
 * the pin joined to it drives it high (a released pin nobody drives reads low); one cable per
 * port. MORVAK_USBSIM_ERROR_NO_DEVICE when either serial is not on the bus;
 * MORVAK_USBSIM_ERROR_INVALID for an instrument without cable ends, a combination port and a
 * trigger line, a port above 1, a cable from a port to itself, a port that already carries a
 * cable (joining) or no such cable (pulling); nothing changes then. The cable leaves with an
 * unplugged instrument. Joined units also carry, while their drivers set them up for a cable
 * combination, the sample clock (every unit samples on one time grid), the trigger and the QJ3
 * family's synchronisation signal (see the simulator's kit/cable.h, boards/qj2.h, boards/qj9.h,
 * boards/qj6.h and boards/qj3.h). On the trigger lines a unit's own trigger (channel, time-out or
 * forced) reaches every other unit of the chain, one sample clock per hop; a QJ2 or QJ9 board
 * still waiting records from it and raises its combine flag (QJ2 register 2 bit 6, QJ9 bit 4).
 * Between combination ports a unit's own trigger goes out too, two sample clocks per hop, and a
 * QJ6 or QJ3 unit whose own trigger has not come first records from it with its combination
 * flag. A trigger is a line held until its sender's next block or stop: a unit armed after the
 * edge (a combination arms its master last) takes it at its arming, never earlier than the
 * samples it has. A QJ2 + QJ9 combination whose units the cable does not
 * join never reports data ready (its slave waits for the line's trigger, and nothing can detect
 * the missing cable); stop ends the block. */
int32_t morvak_usbsim_cable(uint32_t serial_a, uint32_t port_a, uint32_t serial_b, uint32_t port_b,
                            uint32_t joined);
/* Records transfers from now on (1) or stops (0); devices and events are always noted while on.
 * Off at the start unless MORVAK_USB_SIM_TRANSCRIPT is set. */
int32_t morvak_usbsim_record(uint32_t on);
/* Writes the transcript recorded so far to a file (replaced). */
int32_t morvak_usbsim_dump_transcript(const char* path);
/* Transfer kinds of an account. */
#define MORVAK_USBSIM_KIND_CONTROL 0
#define MORVAK_USBSIM_KIND_BULK_OUT 1
#define MORVAK_USBSIM_KIND_BULK_IN 2
#define MORVAK_USBSIM_KIND_INTERRUPT_OUT 3
#define MORVAK_USBSIM_KIND_INTERRUPT_IN 4
#define MORVAK_USBSIM_KIND_FX2_RESET 5
#define MORVAK_USBSIM_KIND_FX2_RENUMERATE 6
#define MORVAK_USBSIM_KIND_FX2_LOAD 7
#define MORVAK_USBSIM_KIND_FX3_LOAD 8
#define MORVAK_USBSIM_KINDS 9

/* What the simulated instruments' transfers came to since morvak_usb_init: every transfer that
 * reached a device (failed ones too), by kind, with the payload bytes it moved, and the modelled
 * bus time of them all (0 under MORVAK_USB_SIM_TIMING none); device_time_ns is the devices' own
 * modelled time in those transfers (their I2C transactions), which held the callers but not the
 * bus (also 0 under none). sim_cpu_ns is the CPU time the simulator spent serving those
 * transfers: the thread CPU clock of the thread that made each transfer, over the call into the
 * simulator (the instrument's work, its signal synthesis, the transcript and the pacing of the
 * modelled time, whose sleeps cost no CPU), and the CPU time of the simulator's own threads (the
 * clock that runs the instruments' timed work, the thread that delivers device and hot-plug events,
 * less what the host's callbacks take on it), so that a host's own CPU is its process CPU less
 * this; sim_cpu_caller_ns is the part of it spent on transfers the calling thread made. Stream blocks
 * are not transfers. A span of the run is the difference of two readings (on one thread). Fields
 * are only ever added at the end; the drop-in and this header come from the same build. */
typedef struct morvak_usbsim_account_t {
    uint64_t bus_time_ns;
    uint64_t transfers[MORVAK_USBSIM_KINDS];
    uint64_t bytes[MORVAK_USBSIM_KINDS];
    uint64_t sim_cpu_ns;
    uint64_t sim_cpu_caller_ns;
    uint64_t device_time_ns;
} morvak_usbsim_account_t;

/* Fills *account with the totals so far. */
int32_t morvak_usbsim_account(morvak_usbsim_account_t* account);
/* The calling thread's last error line ("" after a success); valid until its next call. */
const char* morvak_usbsim_last_error(void);

/* Pointer types for dlsym. */
typedef int32_t (*morvak_usbsim_plug_fn)(const char*);
typedef int32_t (*morvak_usbsim_unplug_fn)(uint32_t);
typedef int32_t (*morvak_usbsim_set_signal_fn)(uint32_t, uint32_t, const char*, double, double, double);
typedef int32_t (*morvak_usbsim_set_fault_fn)(uint32_t, const char*);
typedef int32_t (*morvak_usbsim_unmet_faults_fn)(uint32_t);
typedef int32_t (*morvak_usbsim_transfer_count_fn)(uint32_t, uint32_t, uint64_t*);
typedef int32_t (*morvak_usbsim_held_transfers_fn)(uint32_t, uint64_t*);
typedef int32_t (*morvak_usbsim_raise_event_fn)(uint32_t, uint32_t);
typedef int32_t (*morvak_usbsim_cable_fn)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
typedef int32_t (*morvak_usbsim_record_fn)(uint32_t);
typedef int32_t (*morvak_usbsim_dump_transcript_fn)(const char*);
typedef int32_t (*morvak_usbsim_account_fn)(morvak_usbsim_account_t*);
typedef const char* (*morvak_usbsim_last_error_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
