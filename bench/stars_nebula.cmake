velmora_bench(stars_nebula DEPS velmora_glue)
