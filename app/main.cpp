// Entry on platforms other than Windows: the arguments go to qMain as they are.
int qMain(int argc, char *argv[]);

int main(int argc, char *argv[])
{
    return qMain(argc, argv);
}
