velmora_bench(star_trail_job DEPS velmora_glue)
