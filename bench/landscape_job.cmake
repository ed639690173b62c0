velmora_bench(landscape_job DEPS velmora_glue)
