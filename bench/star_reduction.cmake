velmora_bench(star_reduction DEPS velmora_glue)
