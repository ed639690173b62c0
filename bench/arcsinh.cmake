velmora_bench(arcsinh DEPS velmora_glue velmora_effects)
