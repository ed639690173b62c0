// The body of convolveTaps for one register width, written once. Included
// once per width, each time inside its own namespace and target region, after
// a struct `Lanes` that gives the width's operations: `kFloats` floats per
// register, `Floats` and `Doubles` (kFloats / 2 doubles), set1, load, store,
// mul, add, sub, low and high (one half of the floats widened) and join (two
// registers of doubles narrowed into one of floats). No include guard, on
// purpose. Every lane takes the scalar form's operations in its order, so
// every width gives the scalar bits.

// From x on, 4 kFloats pixels a step while they last; answers where it stopped.
// Eight named sums keep the adds busy and stay in registers.
inline std::size_t convolveTapsWide(const std::array<const float*, kBlurTaps>& rows,
                                    const std::array<float, kBlurTaps>& taps, std::size_t x, std::size_t count,
                                    float* out, bool subtract) {
    constexpr std::size_t n = Lanes::kFloats;
    for (; x + 4 * n <= count; x += 4 * n) {
        Lanes::Doubles s0 = Lanes::zero(), s1 = Lanes::zero(), s2 = Lanes::zero(), s3 = Lanes::zero();
        Lanes::Doubles s4 = Lanes::zero(), s5 = Lanes::zero(), s6 = Lanes::zero(), s7 = Lanes::zero();
        for (std::size_t k = 0; k < kBlurTaps; ++k) {
            const Lanes::Floats tap = Lanes::set1(taps[k]);
            const float* source = rows[k] + x;
            const Lanes::Floats p0 = Lanes::mul(tap, Lanes::load(source));
            const Lanes::Floats p1 = Lanes::mul(tap, Lanes::load(source + n));
            const Lanes::Floats p2 = Lanes::mul(tap, Lanes::load(source + 2 * n));
            const Lanes::Floats p3 = Lanes::mul(tap, Lanes::load(source + 3 * n));
            s0 = Lanes::add(s0, Lanes::low(p0));
            s1 = Lanes::add(s1, Lanes::high(p0));
            s2 = Lanes::add(s2, Lanes::low(p1));
            s3 = Lanes::add(s3, Lanes::high(p1));
            s4 = Lanes::add(s4, Lanes::low(p2));
            s5 = Lanes::add(s5, Lanes::high(p2));
            s6 = Lanes::add(s6, Lanes::low(p3));
            s7 = Lanes::add(s7, Lanes::high(p3));
        }
        const Lanes::Floats b0 = Lanes::join(s0, s1);
        const Lanes::Floats b1 = Lanes::join(s2, s3);
        const Lanes::Floats b2 = Lanes::join(s4, s5);
        const Lanes::Floats b3 = Lanes::join(s6, s7);
        float* target = out + x;
        if (subtract) {
            Lanes::store(target, Lanes::sub(Lanes::load(target), b0));
            Lanes::store(target + n, Lanes::sub(Lanes::load(target + n), b1));
            Lanes::store(target + 2 * n, Lanes::sub(Lanes::load(target + 2 * n), b2));
            Lanes::store(target + 3 * n, Lanes::sub(Lanes::load(target + 3 * n), b3));
        } else {
            Lanes::store(target, b0);
            Lanes::store(target + n, b1);
            Lanes::store(target + 2 * n, b2);
            Lanes::store(target + 3 * n, b3);
        }
    }
    return x;
}
