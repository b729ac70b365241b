; The windows' built-in design texts, in the form of a language file: every
; key here is one a language file may set. Read as UTF-8.

[FrmVelmora]
BtnSysMinSize.Hint=最小化
BtnSysClose.Hint=关闭
LabelLanguage.Caption=" Language"
LabelVer.Caption="Version "
BtnOpenFiles.Caption=选择图片
BtnOpenFolder.Caption=打开文件夹
BtnConvert.Caption=开始转换
BtnHelp.Caption=帮 助
LabelImage.Caption=图片文件
LabelPDF.Caption=PDF文件
LabelPaper.Caption=纸张大小:
LabelLandscape.Caption=横向
LabelScale.Caption=比例%:
LabelWidth.Caption=宽度:
LabelHeight.Caption=高度:
LabelMargin.Caption=边距:
LabelCM.Caption=cm
LabelPos.Caption=在纸张中的位置:
BtnPrev.Caption=效果预览
Labelcompress.Caption=压缩:
ComboBoxCop.Items=UNCOMPRESSED||RLE||G4FAX (black & white)||G3FAX2D (black & white)||JPEG||LZW
LabelQuality.Caption=质量:
LabelTitle.Caption=标题:
LabelAuthor.Caption=作者:
LabelSubject.Caption=主题:
LabelKeywords.Caption=关键词:
LabelWait.Caption=Processing......
PM_Prev.Caption=预览
PM_SelAll.Caption=全部选择
PM_SelBack.Caption=反向选择
PM_SelNone.Caption=全部不选
PM_DelSel.Caption=从列表中删除选择的图片
PM_DelAll.Caption=清空列表
PM_Pro.Caption=属性
PM_Ocr.Caption=可搜索的文字 (OCR)

[FrmProperties]
LabelFileName.Caption=名称:
LabelModified.Caption=修改日期:
LabelFrames.Caption=页数:
LabelResolution.Caption=分辨率:
LabelPathName.Caption=位置:
LabelFileSize.Caption=大小:
LabelBytes.Caption=字节
LabelPictureSize.Caption=尺寸:
LabelFormat.Caption=格式:
BtnOK.Caption=确定

[FrmPreview]
BtnSysClose.Hint=Close
BtnOk.Caption=OK
LabelFile.Caption=File name
LabelIndex.Caption=Image index
LabelSize.Caption=Size
LabelFile1.Caption=N/A
LabelIndex1.Caption=N/A
LabelSize1.Caption=N/A

[FrmPreviewPDF]
BtnSysClose.Hint=Close
BtnOk.Caption=OK
