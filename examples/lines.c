/* Line callbacks of a two-layer object: the top and the bottom of a glass plate.
 *
 *   example_lines [sensor-id]     (default: the first sensor found)
 *
 * The library sorts the peaks of every column into layers (here by height, the top first) and calls the
 * line callback of each layer once per frame, on its own thread, in frame order, layer 0 before layer 1.
 * The arrays are valid only during the call: the callback copies what it needs and returns. Columns
 * without a surface hold 9999999. With the sensor's calibration the lines are in micrometres, else in
 * pixels. */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "yoxa/yoxa.h"

enum { LAYERS = 2, WANTED_LINES = 20, SECONDS = 10 };
#define MISSING_ABOVE 9999998.0f

struct LayerSummary {
    int lines;
    unsigned int lastFrame;
    int columns;   /* with a surface, in the last line */
    double height; /* mean height of the last line */
    double step;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t enough = PTHREAD_COND_INITIALIZER;
static struct LayerSummary layers[LAYERS];

static void OnLine(char* camera, int layer, float* z, float* intensity, int length, double step,
                   HEADER* header) {
    (void)camera;
    (void)intensity;
    if (layer < 0 || layer >= LAYERS) return;
    double sum = 0.0;
    int columns = 0;
    for (int c = 0; c < length; ++c) {
        if (z[c] <= MISSING_ABOVE) {
            sum += z[c];
            ++columns;
        }
    }
    pthread_mutex_lock(&lock);
    struct LayerSummary* s = &layers[layer];
    ++s->lines;
    s->lastFrame = header->frameNumber;
    s->columns = columns;
    s->height = columns > 0 ? sum / columns : 0.0;
    s->step = step;
    if (layers[LAYERS - 1].lines >= WANTED_LINES) pthread_cond_signal(&enough);
    pthread_mutex_unlock(&lock);
}

int main(int argc, char** argv) {
    int count = 1; /* wait until at least one sensor answers */
    char** ids = NULL;
    int status = _Open(&count, &ids, 500);
    if (status != CS_SUCCESS || count == 0) {
        printf("no sensor: %s (%d)\n", YoxaCameraStatusName(status), status);
        _Close();
        return 1;
    }
    char* id = argc > 1 ? argv[1] : ids[0];
    status = _Connect(id, NULL);
    /* Micrometres need the sensor's calibration; without it the lines stay in pixels. */
    int micrometres = status == CS_SUCCESS && _SetIntParameter(id, "peak_y_unit", 1) == CS_SUCCESS &&
                      _SetIntParameter(id, "peak_x_unit", 1) == CS_SUCCESS;
    if (status == CS_SUCCESS && !micrometres) {
        _SetIntParameter(id, "peak_y_unit", 0);
        _SetIntParameter(id, "peak_x_unit", 0);
    }
    /* The glass below the top layer bends the light: its index puts the bottom at its true depth. */
    if (status == CS_SUCCESS) status = _SetLayerFloatParameter(id, 0, "layer_refractive_index", 1.5f);
    for (int l = 0; l < LAYERS && status == CS_SUCCESS; ++l) status = _SetLineCallback(id, l, OnLine);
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
    while (layers[LAYERS - 1].lines < WANTED_LINES) {
        if (pthread_cond_timedwait(&enough, &lock, &deadline) != 0) break;
    }
    pthread_mutex_unlock(&lock);

    _StopGrabbing(id);
    /* Each returns once no call of the callback is running; nothing arrives after them. */
    for (int l = 0; l < LAYERS; ++l) _SetLineCallback(id, l, NULL);

    const char* unit = micrometres ? "um" : "px";
    int ok = 1;
    for (int l = 0; l < LAYERS; ++l) {
        const struct LayerSummary* s = &layers[l];
        printf("%s layer %d: %d lines, last frame %u: %d columns at %.1f %s (column step %.2f %s)\n", id, l,
               s->lines, s->lastFrame, s->columns, s->height, unit, s->step, unit);
        ok = ok && s->lines > 0 && s->columns > 0;
    }
    _Close();
    return ok ? 0 : 1;
}
