/* Connect the first sensor and grab points for a moment.
 *
 * The point-cloud callback runs on a library thread, once per frame, in frame order. It copies what it
 * needs under a mutex and returns: the library waits for it before the next frame of this sensor. */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "yoxa/yoxa.h"

enum { WANTED_FRAMES = 50, SECONDS = 10 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t enough = PTHREAD_COND_INITIALIZER;
static int frames = 0;
static long long points = 0;
static unsigned int lastFrame = 0;
static STRUCT_POINT firstPoint;

static void OnPoints(char* camera, STRUCT_POINT* data, int* count, int* backlog, double* frequency,
                     unsigned int* frameNumber) {
    (void)camera;
    (void)backlog;
    (void)frequency;
    pthread_mutex_lock(&lock);
    if (frames == 0 && *count > 0) firstPoint = data[0]; /* data is valid only during the call */
    ++frames;
    points += *count;
    lastFrame = *frameNumber;
    if (frames >= WANTED_FRAMES) pthread_cond_signal(&enough);
    pthread_mutex_unlock(&lock);
}

int main(void) {
    int count = 1; /* wait until at least one sensor answers */
    char** ids = NULL;
    int status = _Open(&count, &ids, 500);
    if (status != CS_SUCCESS || count == 0) {
        printf("no sensor: %s (%d)\n", YoxaCameraStatusName(status), status);
        _Close();
        return 1;
    }
    char* id = ids[0];
    status = _Connect(id, NULL);
    if (status == CS_SUCCESS) status = _SetPointCloudCallback(id, OnPoints);
    if (status == CS_SUCCESS) status = _StartGrabbing(id);
    if (status != CS_SUCCESS) {
        printf("%s: %s (%d)\n", id, YoxaCameraStatusName(status), status);
        _Close();
        return 1;
    }

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += SECONDS;
    pthread_mutex_lock(&lock);
    while (frames < WANTED_FRAMES) {
        if (pthread_cond_timedwait(&enough, &lock, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&lock);

    _StopGrabbing(id);
    /* Returns once no call of the callback is running; nothing arrives after it. */
    _SetPointCloudCallback(id, NULL);

    printf("%s: %d frames, %lld points, last frame %u\n", id, frames, points, lastFrame);
    if (frames > 0) {
        printf("first point: x %.2f z %.2f intensity %.1f\n", firstPoint.x, firstPoint.z,
               firstPoint.intensity);
    }
    _Close();
    return frames > 0 ? 0 : 1;
}
