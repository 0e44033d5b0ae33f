/* A JACK client that plays known material into the application's two inputs and records its two outputs in
 * the same cycles, then checks what came back. A client that both plays into a chain and records it closes
 * a loop, which JACK breaks by one period: material played in a cycle comes back the application's latency
 * plus one period later.
 *
 *   loop_client RATE LATENCY impulse
 *       a half-scale impulse on the left, another on the right a little later: each comes back on its own
 *       side, unchanged, exactly LATENCY plus one period later (the application's sections must all be off)
 *   loop_client RATE LATENCY music CEILING_DB
 *       silence; music-like material at full scale, then driven 12 dB above full scale; silence. No sample
 *       of the output is above the ceiling; at full scale the output is louder (ITU-R BS.1770) than the
 *       material; before the music, and once its end and the filters' tails have passed, digital silence
 *       comes back as digital silence
 *
 * The application is the JACK client "Vimbrel". Every other connection to its inputs is removed, so the
 * material is all it hears. Exit status 0 when every check held, 1 when one failed, 3 when one failed
 * while the server reported xruns or skipped cycles (the pass may then be worth playing again in a fresh
 * session).
 */
#include <ebur128.h>
#include <jack/jack.h>

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { channelCount = 2 };
enum { idle, running, finished };

static const char* const applicationInputs[channelCount] = {"Vimbrel:in_1", "Vimbrel:in_2"};
static const char* const applicationOutputs[channelCount] = {"Vimbrel:out_1", "Vimbrel:out_2"};

/* One stretch of material played and recorded sample for sample: frame i of `record` was captured in the
 * cycle in which frame i of `play` was sent. */
typedef struct
{
    float* play[channelCount];
    float* record[channelCount];
    size_t length;
    size_t position;
    jack_nframes_t nextCycleStart;
    atomic_int state;
    atomic_int skippedCycles;
} Pass;

static jack_client_t* client;
static jack_port_t* outputs[channelCount];
static jack_port_t* inputs[channelCount];
static Pass pass;
static atomic_int xruns;

static int onXrun(void* unused)
{
    (void) unused;
    atomic_fetch_add(&xruns, 1);
    return 0;
}

static int process(jack_nframes_t frames, void* unused)
{
    (void) unused;
    float* out[channelCount];
    const float* in[channelCount];
    for (int c = 0; c < channelCount; ++c)
    {
        out[c] = jack_port_get_buffer(outputs[c], frames);
        in[c] = jack_port_get_buffer(inputs[c], frames);
    }

    if (atomic_load_explicit(&pass.state, memory_order_acquire) != running)
    {
        for (int c = 0; c < channelCount; ++c)
            memset(out[c], 0, frames * sizeof(float));
        return 0;
    }

    const jack_nframes_t cycleStart = jack_last_frame_time(client);
    if (pass.position > 0 && cycleStart != pass.nextCycleStart)
        atomic_fetch_add(&pass.skippedCycles, 1);
    pass.nextCycleStart = cycleStart + frames;

    const size_t left = pass.length - pass.position;
    const size_t count = left < frames ? left : frames;
    for (int c = 0; c < channelCount; ++c)
    {
        memcpy(out[c], pass.play[c] + pass.position, count * sizeof(float));
        memset(out[c] + count, 0, (frames - count) * sizeof(float));
        memcpy(pass.record[c] + pass.position, in[c], count * sizeof(float));
    }
    pass.position += count;
    if (pass.position == pass.length)
        atomic_store_explicit(&pass.state, finished, memory_order_release);
    return 0;
}

/* ---- Set-up ------------------------------------------------------------------------------------- */

static int connectToApplication(void)
{
    /* The application registers its ports when it opens the device, before its window appears. */
    for (int tenth = 0; tenth < 200; ++tenth)
    {
        int found = 0;
        for (int c = 0; c < channelCount; ++c)
            found += (jack_port_by_name(client, applicationInputs[c]) != NULL) +
                     (jack_port_by_name(client, applicationOutputs[c]) != NULL);
        if (found == 2 * channelCount)
            break;
        if (tenth == 199)
        {
            printf("the application's JACK ports never appeared\n");
            return 0;
        }
        usleep(100000);
    }

    for (int c = 0; c < channelCount; ++c)
    {
        jack_port_t* const applicationInput = jack_port_by_name(client, applicationInputs[c]);
        const char** const sources = jack_port_get_all_connections(client, applicationInput);
        for (const char** source = sources; source != NULL && *source != NULL; ++source)
            jack_disconnect(client, *source, applicationInputs[c]);
        jack_free(sources);

        if (jack_connect(client, jack_port_name(outputs[c]), applicationInputs[c]) != 0 ||
            jack_connect(client, applicationOutputs[c], jack_port_name(inputs[c])) != 0)
        {
            printf("could not connect to the application's ports\n");
            return 0;
        }
    }
    /* Connections take effect at a cycle boundary. */
    usleep(200000);
    return 1;
}

static int openClient(double rate)
{
    client = jack_client_open("vimbrel_loop", JackNoStartServer, NULL);
    if (client == NULL)
    {
        printf("no JACK server to connect to\n");
        return 0;
    }
    if (jack_get_sample_rate(client) != (jack_nframes_t) rate)
    {
        printf("the server runs at %u Hz, not %.0f Hz\n", jack_get_sample_rate(client), rate);
        return 0;
    }
    static const char* const outputNames[channelCount] = {"out_1", "out_2"};
    static const char* const inputNames[channelCount] = {"in_1", "in_2"};
    for (int c = 0; c < channelCount; ++c)
    {
        outputs[c] = jack_port_register(client, outputNames[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        inputs[c] = jack_port_register(client, inputNames[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (outputs[c] == NULL || inputs[c] == NULL)
        {
            printf("could not register the client's ports\n");
            return 0;
        }
    }
    jack_set_process_callback(client, process, NULL);
    jack_set_xrun_callback(client, onXrun, NULL);
    if (jack_activate(client) != 0)
    {
        printf("could not activate the client\n");
        return 0;
    }
    return connectToApplication();
}

/* ---- Passes ------------------------------------------------------------------------------------- */

static void allocatePass(size_t length)
{
    pass.length = length;
    for (int c = 0; c < channelCount; ++c)
    {
        pass.play[c] = calloc(length, sizeof(float));
        pass.record[c] = calloc(length, sizeof(float));
        if (pass.play[c] == NULL || pass.record[c] == NULL)
        {
            printf("out of memory\n");
            exit(1);
        }
    }
}

/* Plays the pass once. Returns 0 when the audio did not come back in time; sets *disturbed when the
 * server reported an xrun or our client missed a cycle while it ran. */
static int playPass(double rate, int* disturbed)
{
    for (int c = 0; c < channelCount; ++c)
        memset(pass.record[c], 0, pass.length * sizeof(float));
    pass.position = 0;
    atomic_store(&pass.skippedCycles, 0);
    const int xrunsBefore = atomic_load(&xruns);
    atomic_store_explicit(&pass.state, running, memory_order_release);

    /* Twice the material's duration and five seconds more is far beyond any scheduling delay. */
    const long limit = (long) (2.0 * (double) pass.length / rate * 100.0) + 500;
    for (long tenMs = 0; atomic_load_explicit(&pass.state, memory_order_acquire) != finished; ++tenMs)
    {
        if (tenMs == limit)
        {
            atomic_store(&pass.state, idle);
            printf("the pass did not finish: the server stopped running our client\n");
            return 0;
        }
        usleep(10000);
    }
    atomic_store(&pass.state, idle);

    const int reported = atomic_load(&xruns) - xrunsBefore;
    const int skipped = atomic_load(&pass.skippedCycles);
    *disturbed = reported > 0 || skipped > 0;
    if (*disturbed)
        printf("  the server reported %d xrun(s) and skipped %d cycle(s) of ours during the pass\n", reported,
               skipped);
    return 1;
}

/* ---- Impulse ------------------------------------------------------------------------------------ */

typedef struct
{
    size_t at[channelCount];
} Impulses;

static int checkImpulses(size_t delay, const Impulses* impulses)
{
    static const char* const sides[channelCount] = {"left", "right"};
    int failures = 0;
    for (int c = 0; c < channelCount; ++c)
    {
        size_t peak = 0;
        double largestError = 0.0;
        for (size_t i = 0; i < pass.length; ++i)
        {
            if (fabsf(pass.record[c][i]) > fabsf(pass.record[c][peak]))
                peak = i;
            const double expected = i >= delay ? pass.play[c][i - delay] : 0.0;
            const double error = fabs(pass.record[c][i] - expected);
            largestError = error > largestError ? error : largestError;
        }
        const long cameBackAfter = (long) peak - (long) impulses->at[c];
        printf("  %s impulse: back after %ld frames (expected %zu), peak %.9g, largest difference from the "
               "delayed input %.3g\n",
               sides[c], cameBackAfter, delay, pass.record[c][peak], largestError);
        /* Every section passes a delayed copy while switched off; in normal mode the tone filter does so
         * by fast convolution with a unit impulse, whose round-off leaves traces around 1e-17. */
        if (cameBackAfter != (long) delay || largestError > 1e-9)
        {
            printf("  the %s impulse did not come back unchanged after the latency and one period\n", sides[c]);
            ++failures;
        }
    }
    return failures;
}

static int impulsePass(double rate, size_t latency, int* disturbed)
{
    const size_t delay = latency + jack_get_buffer_size(client);
    Impulses impulses;
    impulses.at[0] = (size_t) (0.25 * rate);
    impulses.at[1] = impulses.at[0] + (size_t) (0.01 * rate);
    allocatePass(impulses.at[1] + delay + (size_t) (0.25 * rate));
    for (int c = 0; c < channelCount; ++c)
        pass.play[c][impulses.at[c]] = 0.5f;

    printf("impulse pass:\n");
    if (!playPass(rate, disturbed))
        return 1;
    return checkImpulses(delay, &impulses);
}

/* ---- Music -------------------------------------------------------------------------------------- */

typedef struct
{
    size_t start;   /* the music starts at full scale */
    size_t hot;     /* from here on it is driven 12 dB above full scale */
    size_t end;     /* silence from here to the end of the pass */
    double ceilingDb;
} Music;

static unsigned noiseState = 12345u;

static double noise(void)
{
    noiseState = noiseState * 1664525u + 1013904223u;
    return (double) (noiseState >> 8) / 8388608.0 - 1.0;
}

/* Two bars at 120 beats per minute, looped: a kick on every beat, a snare on two and four, hats on the
 * off-beats, a saw bass and a held minor chord, the upper parts spread across the stereo image. Its sample
 * peak stands about 14.5 dB above its loudness, as in a finished mix. */
static void writeMusic(float* left, float* right, size_t frames, double rate)
{
    static const double bassNotes[8] = {55.0, 55.0, 65.41, 65.41, 49.0, 49.0, 73.42, 61.74};
    static const double chord[3] = {220.0, 261.63, 329.63};
    const double pi = 3.14159265358979323846;
    double kickPhase = 0.0, bassPhase = 0.0, snareTone = 0.0, hatMemory = 0.0;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        const double beat = t * 2.0;
        const double inBeat = (beat - floor(beat)) * 0.5;
        const int beatIndex = (int) beat;

        kickPhase += 2.0 * pi * (45.0 + 75.0 * exp(-inBeat / 0.03)) / rate;
        const double kick = sin(kickPhase) * exp(-inBeat / 0.15);

        const double snareEnvelope = beatIndex % 2 == 1 ? exp(-inBeat / 0.08) : 0.0;
        snareTone += 2.0 * pi * 185.0 / rate;
        const double snare = snareEnvelope * (0.5 * sin(snareTone) + 0.6 * noise());

        const double offBeat = inBeat - 0.25;
        const double white = noise();
        const double hat = offBeat >= 0.0 ? (white - hatMemory) * 0.5 * exp(-offBeat / 0.02) : 0.0;
        hatMemory = white;

        bassPhase += bassNotes[beatIndex % 8] / rate;
        const double saw = 2.0 * (bassPhase - floor(bassPhase)) - 1.0;
        const double bass = 0.35 * saw * (0.6 + 0.4 * exp(-inBeat / 0.2));

        double pad = 0.0;
        for (int n = 0; n < 3; ++n)
            pad += sin(2.0 * pi * chord[n] * t) + 0.3 * sin(4.0 * pi * chord[n] * t + 0.5);
        pad *= 0.08 * (1.0 - exp(-t / 0.3));

        left[i] = (float) (kick + 0.8 * snare + 0.7 * hat + bass + 1.2 * pad);
        right[i] = (float) (kick + 0.8 * snare + 0.4 * hat + bass + 0.8 * pad);
    }
}

static double integratedLoudness(float* const channels[channelCount], size_t from, size_t to, double rate)
{
    ebur128_state* meter = ebur128_init(channelCount, (unsigned long) rate, EBUR128_MODE_I);
    if (meter == NULL)
        return NAN;
    float frame[channelCount * 256];
    for (size_t i = from; i < to;)
    {
        size_t count = 0;
        for (; count < 256 && i < to; ++count, ++i)
            for (int c = 0; c < channelCount; ++c)
                frame[count * channelCount + (size_t) c] = channels[c][i];
        ebur128_add_frames_float(meter, frame, count);
    }
    double loudness = NAN;
    if (ebur128_loudness_global(meter, &loudness) != EBUR128_SUCCESS)
        loudness = NAN;
    ebur128_destroy(&meter);
    return loudness;
}

/* A cycle the application missed shows in its output as a period of silence or as the previous period
 * repeated: neither happens to processed music. */
static int cameBackWhole(size_t from, size_t to, size_t period)
{
    for (size_t block = from; block + 2 * period <= to; block += period)
    {
        int silent = 1, repeated = 1;
        for (int c = 0; c < channelCount; ++c)
            for (size_t i = block + period; i < block + 2 * period; ++i)
            {
                silent &= pass.record[c][i] == 0.0f;
                repeated &= pass.record[c][i] == pass.record[c][i - period];
            }
        if (silent || repeated)
        {
            printf("  the output has a %s period at frame %zu\n", silent ? "silent" : "repeated",
                   block + period);
            return 0;
        }
    }
    return 1;
}

static double peakOf(float* const channels[channelCount], size_t from, size_t to)
{
    double peak = 0.0;
    for (int c = 0; c < channelCount; ++c)
        for (size_t i = from; i < to; ++i)
            peak = fabs(channels[c][i]) > peak ? fabs(channels[c][i]) : peak;
    return peak;
}

/* One past the last frame in [from, to) that is not digital silence, or `from` when all of them are. */
static size_t endOfSound(size_t from, size_t to)
{
    for (size_t i = to; i > from; --i)
        for (int c = 0; c < channelCount; ++c)
            if (pass.record[c][i - 1] != 0.0f)
                return i;
    return from;
}

static int checkMusic(double rate, size_t delay, const Music* music)
{
    const size_t period = (size_t) jack_get_buffer_size(client);
    int failures = 0;

    /* Until the first frame of music can have come round the loop, the application has heard nothing
     * but silence since it started. (Its linear-phase filters ring ahead of their delay, so the music
     * itself may show a little before the latency has passed.) */
    if (endOfSound(0, music->start + period) != 0)
    {
        printf("  the output left digital silence before any music could reach it\n");
        ++failures;
    }

    if (!cameBackWhole(music->start + delay, music->end + delay, period))
        ++failures;

    const double peak = peakOf(pass.record, 0, pass.length);
    const double ceiling = pow(10.0, music->ceilingDb / 20.0);
    printf("  sample peaks: %.2f dBFS in, %.2f dBFS out, ceiling %.2f dBFS\n",
           20.0 * log10(peakOf(pass.play, 0, pass.length)), 20.0 * log10(peak), music->ceilingDb);
    /* The processor limits in double precision; the conversion to float may round up by half a unit in
     * the last place. */
    if (!(peak > 0.0) || peak > ceiling * (1.0 + 1e-7))
    {
        printf("  the output is %s\n", peak > 0.0 ? "above the ceiling" : "silent");
        ++failures;
    }

    const double in = integratedLoudness(pass.play, music->start, music->hot, rate);
    const double out = integratedLoudness(pass.record, music->start + delay, music->hot + delay, rate);
    printf("  integrated loudness at full scale: %.2f LUFS in, %.2f LUFS out\n", in, out);
    printf("  integrated loudness 12 dB hot: %.2f LUFS in, %.2f LUFS out\n",
           integratedLoudness(pass.play, music->hot, music->end, rate),
           integratedLoudness(pass.record, music->hot + delay, music->end + delay, rate));
    if (!(out > in))
    {
        printf("  the output is not louder than the music at full scale\n");
        ++failures;
    }

    /* Once the music's end has passed the latency, the filters' tails die away in double precision until
     * they fall below the smallest float; from then on the output must be digital silence. */
    const size_t silentFrom = endOfSound(music->end + delay, pass.length);
    const size_t lastSecond = pass.length - (size_t) rate;
    printf("  digital silence came back %.0f ms after the latency had passed\n",
           (double) (silentFrom - (music->end + delay)) / rate * 1000.0);
    if (silentFrom > lastSecond)
    {
        printf("  digital silence in did not give digital silence out within %.0f ms\n",
               (double) (lastSecond - (music->end + delay)) / rate * 1000.0);
        ++failures;
    }
    return failures;
}

static int musicPass(double rate, size_t latency, double ceilingDb, int* disturbed)
{
    const size_t delay = latency + jack_get_buffer_size(client);
    Music music;
    music.start = (size_t) (0.5 * rate);
    music.hot = music.start + (size_t) (5.0 * rate);
    music.end = music.hot + (size_t) (2.0 * rate);
    music.ceilingDb = ceilingDb;
    allocatePass(music.end + delay + (size_t) (4.0 * rate));
    writeMusic(pass.play[0] + music.start, pass.play[1] + music.start, music.end - music.start, rate);

    const double peak = peakOf(pass.play, music.start, music.end);
    for (int c = 0; c < channelCount; ++c)
        for (size_t i = music.start; i < music.end; ++i)
            pass.play[c][i] = (float) (pass.play[c][i] / peak * (i < music.hot ? 1.0 : pow(10.0, 12.0 / 20.0)));

    printf("music pass:\n");
    if (!playPass(rate, disturbed))
        return 1;
    return checkMusic(rate, delay, &music);
}

int main(int argc, char** argv)
{
    if (argc < 4 || (strcmp(argv[3], "music") == 0 && argc < 5))
    {
        fprintf(stderr, "usage: %s RATE LATENCY impulse | RATE LATENCY music CEILING_DB\n", argv[0]);
        return 2;
    }
    const double rate = atof(argv[1]);
    const size_t latency = (size_t) atol(argv[2]);
    if (!openClient(rate))
        return 1;
    printf("latency %zu + period %u = %zu frames\n", latency, jack_get_buffer_size(client),
           latency + jack_get_buffer_size(client));

    int disturbed = 0;
    const int failures = strcmp(argv[3], "impulse") == 0 ? impulsePass(rate, latency, &disturbed)
                                                          : musicPass(rate, latency, atof(argv[4]), &disturbed);
    jack_client_close(client);
    if (failures == 0)
        return 0;
    if (disturbed)
    {
        printf("the checks failed while the server was reporting xruns\n");
        return 3;
    }
    return 1;
}
