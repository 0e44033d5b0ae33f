"""Reference outputs of the Kick stage for KickStageTest: an independent model written with numpy and scipy.

The detector and the low-band filters run as whole-signal filters (scipy's lfilter), the band FIR as a direct
convolution delayed by the convolver's 256 samples and faded in over its first block, the envelopes by age
from each onset (10 ms ahead of the detection against the delayed audio; with no delay, from the detection
itself), the levels and gain per sample. It prints the detections and the outputs the test checks.

    python3 tests/dsp/reference/kick_reference.py     (Debian's python3-numpy and python3-scipy)
"""
import numpy as np
from scipy.signal import lfilter
import sys

fs = 48000.0
def L(sec): return int(np.floor(sec*fs+0.5))
firDelay, historyLength, minInterval, preRoll = L(0.023), L(0.05), L(0.12), L(0.01)
attack, hold, decay = L(0.005), L(0.2), L(0.05)

def biquad(kind, f, divisor):
    w0 = 2*np.pi*f/fs; s, c = np.sin(w0), np.cos(w0); alpha = s/divisor
    if kind == 'lp': b = [(1-c)/2, 1-c, (1-c)/2]
    else: b = [(1+c)/2, -(1+c), (1+c)/2]
    a = [1+alpha, -2*c, 1-alpha]
    return np.array(b)/a[0], np.array(a)/a[0]

def signal(n):
    i = np.arange(n)
    x = 0.3*np.sin(2*np.pi*41.2*i/fs) + 0.01*np.sin(2*np.pi*5000.0*i/fs)
    for start_s in (0.5, 0.6, 1.0, 1.13):
        start = int(round(start_s*fs)); t = np.where(i >= start, (i-start)/fs, 0.0)
        phase = 2*np.pi*(50.0*t + (120.0-50.0)*0.015*(1-np.exp(-t/0.015)))
        x = x + np.where(i >= start, 0.8*np.sin(phase)*np.exp(-t/0.06) + 0.3*np.sin(2*np.pi*4000.0*t)*np.exp(-t/0.002), 0.0)
    swell = int(round(1.6*fs)); t = np.where(i >= swell, (i-swell)/fs, 0.0)
    x = x + np.where(i >= swell, 0.3*np.sin(2*np.pi*40.0*t)*np.minimum(4.0, 1.0+3.0*np.clip(t/0.03, 0, 1)), 0.0)
    return x, 0.9*x

def follow(x, att, rel):
    y = np.empty_like(x); v = 0.0
    for k, xi in enumerate(x):
        v = xi + (att if xi > v else rel)*(v - xi); y[k] = v
    return y

def model(low_latency, thump=0.5, tail=0.5):
    n = int(round(1.9*fs)); left, right = signal(n)
    d = 1.4142135623730951
    m = (left + right)*0.5
    lo = m
    for kind, f in (('hp', 30), ('hp', 30), ('lp', 140), ('lp', 140)): lo = lfilter(*biquad(kind, f, d), lo)
    hi = m
    for kind, f in (('hp', 2000), ('hp', 2000), ('lp', 8000), ('lp', 8000)): hi = lfilter(*biquad(kind, f, d), hi)
    co = lambda sec: np.exp(-1/(sec*fs))
    le = follow(np.abs(lo), co(0.001), co(0.04)); ce = follow(np.abs(hi), co(0.0005), co(0.02))
    dl = 20*np.log10(le+1e-9); dh = 20*np.log10(ce+1e-9)
    latency = 0 if low_latency else firDelay + 256
    onsets = []; detections = []; last = -minInterval
    for k in range(n):
        ol = dl[k-historyLength] if k >= historyLength else 0.0
        oh = dh[k-historyLength] if k >= historyLength else 0.0
        if k >= historyLength and dl[k]-ol >= 6 and dh[k]-oh >= 3 and k-last >= minInterval:
            last = k; detections.append(k)
            # Against the delayed audio 10 ms ahead of the jump; with no delay, from the detection itself.
            onsets.append(k - min(preRoll, latency) + latency)
    total = attack + hold + decay
    def env_at(age):
        if age < 0 or age >= total: return 0.0
        if age < attack: return (age+1)/attack
        if age < attack+hold: return 1.0
        return 1.0 - (age-attack-hold+1)/decay
    e = np.array([max([env_at(k-t) for t in onsets] + [0.0]) for k in range(n)])
    if low_latency:
        b, a = biquad('lp', 140, d)
        lowL = lfilter(b, a, left); lowR = lfilter(b, a, right); dryL, dryR = left, right
    else:
        N = 2*firDelay+1; a_ = 280.0/fs; i = np.arange(N); xarg = np.pi*a_*(i-firDelay)
        s = np.where(xarg == 0, 1.0, np.sin(xarg)/np.where(xarg == 0, 1.0, xarg))
        h = a_*s*np.i0(6*np.sqrt(np.maximum(0, 1-(2*i/(N-1)-1)**2)))/np.i0(6.0); h /= h.sum()
        fade = np.clip((np.arange(n)-256+0.5)/256, 0, 1); fade[:256] = 0
        def conv(x): y = np.convolve(x, h)[:n]; return fade*np.concatenate([np.zeros(256), y[:n-256]])
        lowL, lowR = conv(left), conv(right)
        dryL = np.concatenate([np.zeros(latency), left[:n-latency]]); dryR = np.concatenate([np.zeros(latency), right[:n-latency]])
    p = np.maximum(np.abs(lowL), np.abs(lowR))
    fast = follow(p, co(0.001), co(0.04)); slow = follow(p, co(0.025), co(0.3))
    dd = 20*np.log10(fast+1e-9) - 20*np.log10(slow+1e-9)
    g = np.clip(thump*0.8*dd, 0, thump*5) + np.clip(-tail*1.2*dd, 0, tail*8)
    gs = co(0.008); gain = np.empty(n); v = 0.0
    for k in range(n): v = g[k] + gs*(v - g[k]); gain[k] = v
    boost = 10**(e*gain/20) - 1
    return detections, dryL + boost*lowL, dryR + boost*lowR

for ll, idx in ((False, [25360, 25560, 25960, 28360, 34360, 55900, 60600]),
                (True, [24000, 24631, 24700, 25000, 27000, 33000, 54872, 55000, 59240])):
    det, outL, outR = model(ll)
    print('low latency' if ll else 'normal', det)
    for k in idx: print('  {%d, %r, %r},' % (k, float(outL[k]), float(outR[k])))
