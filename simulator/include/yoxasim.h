/*
 * Control interface of the sensor simulator (libyoxabase.so): tests and tools use it to choose the
 * simulated sensors and to provoke what real sensors do now and then. None of it goes through a
 * sensor's link.
 *
 * A camera is named by its MAC address in either text form, "00:1f:0a:12:34:05" or "0:1f:a:12:34:5".
 * Every function returns 0 on success and -1 for an unknown camera or a bad argument, unless said
 * otherwise. See simulator/README.md for the world file format.
 */
#ifndef YOXASIM_H
#define YOXASIM_H

#if defined(__GNUC__)
#define YOXASIM_API __attribute__((visibility("default")))
#else
#define YOXASIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the world with the one in the JSON file at path (null: the built-in world). Takes effect at
   once when no camera is open, otherwise at the next yoxaInit. A file that cannot be read or parsed
   gives an empty world, a message on standard error and -1. */
YOXASIM_API int yoxasimLoadWorld(const char* path);

/* Drops the camera's link: its connection-lost callback runs once on a simulator thread, and every
   call for the camera answers -4 until it has been discovered and opened again. */
YOXASIM_API int yoxasimDropLink(const char* camera);

/* The register's current value as the sensor holds it (a float register as its bit pattern). -1 also
   when the camera's firmware has no such register. */
YOXASIM_API int yoxasimPeekRegister(const char* camera, int reg, unsigned int* value);

/* The register writes the camera received since it was last opened, accepted or refused, oldest first
   (a float as its bit pattern). Fills at most capacity entries and returns the total count. */
YOXASIM_API int yoxasimRegisterLog(const char* camera, int* regs, unsigned int* values, int capacity);

/* From now on reads and writes of the register answer status (-1, -3 or -4); 0 ends the fault. */
YOXASIM_API int yoxasimSetRegisterFault(const char* camera, int reg, int status);

/* Makes the camera's stream misbehave once, as real transports and sensors sometimes do:
     "lose_bytes"    the next value frames arrive incomplete (bytes lost reported, the gap reads as zeros)
     "swap"          the next two frames arrive in swapped order (value ignored)
     "skip"          the next value frame numbers are never sent
     "frame_number"  the next frame carries the number value and the count goes on from there
     "stale"         value images from an earlier acquisition wait in the buffer at once
   -1 for an unknown fault or a negative value. */
YOXASIM_API int yoxasimInject(const char* camera, const char* fault, int value);

/* Frames the camera's transport buffered (delivered) and frames it dropped because its buffer was
   full, since the world was loaded. Either pointer may be null. */
YOXASIM_API int yoxasimStreamCounts(const char* camera, unsigned long long* delivered,
                                    unsigned long long* dropped);

/* Writes the camera's calibration as the host is given it as two calibration text files: xPath one
   polynomial per sensor row (1088 or 1400 lines), zPath one per sensor column (2048 lines); three
   coefficients each, in millimetres, over calibrated pixel coordinates. It is the true calibration
   unless the world gives the sensor a "calibration_bow" or "calibration_gain". */
YOXASIM_API int yoxasimWriteCalibration(const char* camera, const char* xPath, const char* zPath);

/* As yoxasimWriteCalibration (no trailing lines), but always the sensor's true Z calibration. */
YOXASIM_API int yoxasimWriteTrueCalibration(const char* camera, const char* xPath, const char* zPath);

/* As yoxasimWriteCalibration, followed by the sensor type line and the identifier line (the MAC address
   as a sensor writes it, "00:1f:0a:12:34:05") unless sensorType is -1. Z lines outside firstColumn ..
   firstColumn + columnCount - 1 are zero, as in the files of the sensor types with a calibrated area. */
YOXASIM_API int yoxasimWriteCalibrationFiles(const char* camera, const char* xPath, const char* zPath,
                                             int sensorType, int firstColumn, int columnCount);

/* Writes the true intensity calibration (version 2) of the camera's optics: per calibrated column a
   quadratic of the row giving 127 x the relative brightness there (127 everywhere without
   "intensity_profile"), target 1, covering 2048 columns and the calibrated rows from row 0. */
YOXASIM_API int yoxasimWriteIntensityCalibration(const char* camera, const char* path, int sensorType);
/* ---- Firmware update of QvTarn sensors: faults and the file system ---- */

/* One fault of the file transfer and writing, for the camera until changed:
     "wrong_crc"          the next value reads of the file CRC register answer a wrong CRC
     "state"              the writing state register reads value (0 stuck writing, 1 to 6, or any other
                          number); a writing started while a state other than 5 is forced never reaches
                          the file system; a negative value gives the state back to the sensor
     "ignore_reboot"      the next value reboot requests through the update's reboot register answer 0
                          and do nothing
     "drop_after_chunks"  the link drops at the data chunk after the next value ones (negative: never)
     "drop_while_writing" with value 1 the link drops as soon as writing has started
     "clear"              ends every fault of this block, the count-limited ones included
   -1 for an unknown fault or value. */
YOXASIM_API int yoxasimFirmwareFault(const char* camera, const char* fault, int value);

/* The next count reads or writes of the register answer status (-1, -3 or -4); count 0 ends it. */
YOXASIM_API int yoxasimSetRegisterFaultCount(const char* camera, int reg, int status, int count);

/* The next count memory writes of file content (the data chunks of the file transfer) answer status
   (-1, -3 or -4); count 0 ends it. */
YOXASIM_API int yoxasimSetMemoryFaultCount(const char* camera, int status, int count);

/* What the sensor's file system holds at destination (a path written by a firmware update or the
   sensor data file): copies at most capacity bytes into buffer and returns the file's length, or -1
   when there is no such file. */
YOXASIM_API int yoxasimReadDestination(const char* camera, const char* destination, unsigned char* buffer,
                                       int capacity);

/* Holds the sensor at `celsius` (every temperature register follows it; NaN returns the sensor to its own
   slow warming) and shifts every measured height by heightDriftPerDegree x (celsius - reference)
   micrometres, as optics that drift with temperature do. 0, or -1 for an unknown camera or a value that
   is not finite (celsius may be NaN). */
YOXASIM_API int yoxasimSetTemperature(const char* camera, double celsius, double heightDriftPerDegree,
                                      double reference);

/* --- user data storage --- */

/* Copies length bytes of the user flash (QVSkarvel, QVCAM_V2) from byte offset, as the sensor holds
   them; -1 on QvTarn or beyond the 204800 bytes. */
YOXASIM_API int yoxasimPeekUserFlash(const char* camera, unsigned int offset, unsigned char* buffer,
                                     unsigned int length);

/* Copies at most capacity bytes of a file of the sensor's file system (QvTarn) and returns its length;
   -1 when there is no such file. buffer may be null to ask for the length. */
YOXASIM_API long yoxasimReadSensorFile(const char* camera, const char* path, unsigned char* buffer,
                                       unsigned long capacity);

/* Memory reads and writes the camera answered since the world was loaded (failed ones included).
   Either pointer may be null. */
YOXASIM_API int yoxasimMemoryAccessCount(const char* camera, unsigned long long* reads,
                                         unsigned long long* writes);

/* After `after` further memory calls of the kind (write non-zero: writes, else reads) the next `count`
   calls of that kind answer status (-1, -3 or -4) and change nothing. count 0 ends the fault. */
YOXASIM_API int yoxasimStorageMemoryFault(const char* camera, int write, int after, int count, int status);

/* The next count reads or writes of the register answer status (-1, -3 or -4); 0 ends the fault. */
YOXASIM_API int yoxasimStorageRegisterFault(const char* camera, int reg, int count, int status);

/* After `writes` further memory writes the link drops at the next one (which answers -4 and writes
   nothing), as yoxasimDropLink does; -1 cancels. */
YOXASIM_API int yoxasimStorageDropAfterWrites(const char* camera, int writes);

/* --- pausing the stream --- */

/* With paused non-zero the camera's stream makes no frames (frames already buffered stay there); with 0
   it goes on from that moment, without a burst of the frames the pause held back. Frame numbers and
   the encoder go on where they stopped. */
YOXASIM_API int yoxasimPauseStream(const char* camera, int paused);

/* Moves the target (every surface of the scene) to z micrometres above its place in the world; 0 puts
   it back. Frames already due keep the old position. -1 for an unknown camera or a z that is not finite
   or beyond 100 mm. */
YOXASIM_API int yoxasimMoveTarget(const char* camera, double z);

/* --- self test --- */

/* The next count acquisitions started while the imager's test pattern is on deliver ordinary images
   instead of the pattern, as a sensor whose pattern generator did not come up; 0 ends it. */
YOXASIM_API int yoxasimWithholdTestPattern(const char* camera, int count);

/* While keep is non-zero, opening the camera again does not clear its register log, so that the log
   follows a connection that reopens the camera; 0 returns to clearing at every open. */
YOXASIM_API int yoxasimKeepRegisterLog(const char* camera, int keep);

/* When each write of yoxasimRegisterLog arrived, in seconds since the camera was last opened, in the
   same order. Fills at most capacity entries and returns the total count. */
YOXASIM_API int yoxasimRegisterLogTimes(const char* camera, double* seconds, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* YOXASIM_H */
