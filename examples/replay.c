/* Play a folder of recorded frames through the virtual camera, as a sensor would deliver them.
 *
 *   example_replay [folder]
 *
 * Without a folder, the example first records three frames of its own into a temporary folder: one
 * text file per frame, one point per line as "x;z;intensity" (a line containing "X [mm]" switches the
 * file to millimetres). `yoxa record` writes such folders from a real or simulated sensor, and binary
 * PCD files play one line per frame. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "yoxa/yoxa.h"

enum { WANTED_FRAMES = 9, SECONDS = 10 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t enough = PTHREAD_COND_INITIALIZER;
static int frames = 0;
static long long points = 0;

static void OnProfile(char* camera, STRUCT_POINT* data, int* count, HEADER* header) {
    (void)camera;
    (void)data;
    (void)header;
    pthread_mutex_lock(&lock);
    ++frames;
    points += *count;
    if (frames >= WANTED_FRAMES) pthread_cond_signal(&enough);
    pthread_mutex_unlock(&lock);
}

/* Three frames of a sloped line, 100 points each, in micrometres. */
static int RecordOwnFrames(char* folder) {
    for (int f = 0; f < 3; ++f) {
        char path[512];
        snprintf(path, sizeof path, "%s/frame%d.csv", folder, f);
        FILE* file = fopen(path, "w");
        if (file == NULL) return 0;
        for (int i = 0; i < 100; ++i) fprintf(file, "%d;%.1f;%d\n", i * 20, 500.0 + i * 2.5 + f, 100 + f);
        if (fclose(file) != 0) return 0;
        sleep(f < 2 ? 1 : 0); /* frames play in the order of their files' times, kept in whole seconds */
    }
    return 1;
}

static void RemoveOwnFrames(const char* folder) {
    for (int f = 0; f < 3; ++f) {
        char path[512];
        snprintf(path, sizeof path, "%s/frame%d.csv", folder, f);
        remove(path);
    }
    rmdir(folder);
}

int main(int argc, char** argv) {
    char own[] = "/tmp/yoxa-replay-XXXXXX";
    char* folder = argc > 1 ? argv[1] : NULL;
    if (folder == NULL) {
        if (mkdtemp(own) == NULL || !RecordOwnFrames(own)) {
            printf("could not record frames in %s\n", own);
            return 1;
        }
        folder = own;
    }
    /* Must come before any other call that creates the library's object. */
    int status = _UseVirtualCamera(folder, ';');
    int count = 0;
    char** ids = NULL;
    if (status == CS_SUCCESS) status = _Discover(&count, &ids, 0);
    if (status == CS_SUCCESS) status = _SetIntParameter(ids[0], "reg_pulse_freq", 100); /* frames/s */
    if (status == CS_SUCCESS) status = _SetProfileCallback(ids[0], OnProfile);
    if (status == CS_SUCCESS) status = _StartGrabbing(ids[0]);
    if (status != CS_SUCCESS) {
        printf("virtual camera: %s (%d)\n", YoxaCameraStatusName(status), status);
        _Close();
        if (folder == own) RemoveOwnFrames(own);
        return 1;
    }

    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += SECONDS;
    pthread_mutex_lock(&lock);
    while (frames < WANTED_FRAMES) {
        if (pthread_cond_timedwait(&enough, &lock, &until) != 0) break;
    }
    const int got = frames;
    const long long gotPoints = points;
    pthread_mutex_unlock(&lock);

    _StopGrabbing(ids[0]);
    printf("%s played %d frames, %lld points, from %s\n", ids[0], got, gotPoints, folder);
    _Close();
    if (folder == own) RemoveOwnFrames(own);
    return got >= WANTED_FRAMES ? 0 : 1;
}
