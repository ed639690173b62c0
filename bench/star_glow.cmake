velmora_bench(star_glow DEPS velmora_glue)
